#include "params.h"

// The parameters file is not read yet; the board runs on its built-in values.
int GetZRN01ParamsConfFile() { return -1; }
