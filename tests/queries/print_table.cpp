// Prints the command's table of queries as JSON, for the hosts' tests that
// hold their argument checks against it.
#include <cstdio>

#include "queries.h"

int main() {
    std::fputs(telvar_cli::queries_json().c_str(), stdout);
    return 0;
}
