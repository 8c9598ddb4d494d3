// What a command prints once the daemon has answered.
#include "main.h"
#include "util/json.h"

namespace tavrin {

void printResult(const std::vector<std::string>&, bool, const Json& reply) { printJSON(reply); }

}  // namespace tavrin
