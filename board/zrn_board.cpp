#include "main.h"

int main(int argc, char** argv) { return zrn_board_main(argc, argv); }
