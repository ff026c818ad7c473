// Compiled, not run, by the core_rjson_layout tests: RapidJSON's value
// layout is the one that core/text/rjson.h sets, whatever the command line
// asks for, and RapidJSON reached before that header does not compile.
#ifdef ZV_PROBE_RAPIDJSON_FIRST
#include <rapidjson/document.h>
#endif
#include "core/text/rjson.h"

static_assert(RAPIDJSON_48BITPOINTER_OPTIMIZATION == 0, "a JSON value keeps its pointers whole");

int main() {
    return 0;
}
