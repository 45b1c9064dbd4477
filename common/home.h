#pragma once

// Position of the last '/' of the program path that is preceded neither by '.'
// nor by '/', scanning up to the first newline; 0 when there is none.
int home_path(const char* path);
