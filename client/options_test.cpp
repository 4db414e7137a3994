/*
 * Checks the client's command line through declare_options: the exact help text it yields, and
 * that values parsed by the option set show up in the Options it returned earlier.
 */
#include "client/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace circle::client {
namespace {

TEST(ClientOptions, HelpShowsTheBannerAndTheThreeOptions) {
  options::OptionSet set("client");
  (void)declare_options(set);
  EXPECT_EQ(set.help(),
            "client [options]\n"
            "\n"
            "Available options:\n"
            "  -help\n"
            "    \tprint options list\n"
            "  -n uint\n"
            "    \tset the number of requests (default 10)\n"
            "  -server string\n"
            "    \tset server IP address and port (default \"127.0.0.1:6000\")\n");
}

TEST(ClientOptions, ParsedValuesReachTheDeclaredOptions) {
  options::OptionSet set("client");
  // Taken before parsing, so it first shows the defaults; later parsing must change what is read
  // through it, const or not.
  const Options chosen = declare_options(set);
  EXPECT_EQ(chosen.server_address, "127.0.0.1:6000");
  EXPECT_EQ(chosen.request_count, 10U);
  EXPECT_FALSE(chosen.help_requested);
  // Covers a value joined by "=", one given as the next argument, and a bare flag; 0b11 is binary,
  // hence 3 below.
  const std::vector<std::string_view> args = {"-server=h:1", "-n", "0b11", "-help"};
  ASSERT_EQ(set.parse(args).kind, options::Outcome::Kind::parsed);
  EXPECT_EQ(chosen.server_address, "h:1");
  EXPECT_EQ(chosen.request_count, 3U);
  EXPECT_TRUE(chosen.help_requested);
}

}  // namespace
}  // namespace circle::client
