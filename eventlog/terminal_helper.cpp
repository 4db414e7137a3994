// A program that logs one ERR and one INF entry through the process logger, for the test
// that runs it on a pseudo-terminal and on a pipe.
#include "eventlog/eventlog.hpp"

int main() {
  circle::eventlog::log().error("duplicate package", "error");
  circle::eventlog::log().info("new client", 0);
  return 0;
}
