// The one translation unit that compiles toml++.
#define TOML_IMPLEMENTATION
#include "libs/qmz_common/src/helpers/toml.h"
