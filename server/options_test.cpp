/*
 * Checks the declared options from both ends: the help text a user reads, and the values that
 * parsing a command line leaves behind.
 */
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace circle::server {
namespace {

TEST(ServerOptions, HelpShowsTheBannerAndBothOptions) {
  options::OptionSet set("server");
  (void)declare_options(set);
  // Exact text, so a changed default endpoint or description fails here too.
  EXPECT_EQ(set.help(),
            "server [options]\n"
            "\n"
            "Available options:\n"
            "  -addr string\n"
            "    \tset server IP address and port (default \"127.0.0.1:6000\")\n"
            "  -help\n"
            "    \tprint options list\n");
}

TEST(ServerOptions, ParsedValuesReachTheDeclaredOptions) {
  options::OptionSet set("server");
  // Taken before parse() on purpose: the members are references, so even this const object shows
  // the defaults first and the parsed values afterwards.
  const Options chosen = declare_options(set);
  EXPECT_EQ(chosen.listen_address, "127.0.0.1:6000");
  EXPECT_FALSE(chosen.help_requested);
  const std::vector<std::string_view> args = {"-help", "-addr", "[::1]:7000"};
  ASSERT_EQ(set.parse(args).kind, options::Outcome::Kind::parsed);
  EXPECT_EQ(chosen.listen_address, "[::1]:7000");
  EXPECT_TRUE(chosen.help_requested);
}

}  // namespace
}  // namespace circle::server
