/*
 * Picks the slash that ends a program's directory: "/opt/app/./prog" gives 8, not 10.
 */
#include "common/home.h"

int home_path(const char* path) {
    if (path == nullptr) return 0;
    int pos = 0;
    for (int i = 0; path[i] != '\0' && path[i] != '\n'; ++i) {
        if (path[i] != '/') continue;
        if (i == 0 || (path[i - 1] != '.' && path[i - 1] != '/')) pos = i;
    }
    return pos;
}
