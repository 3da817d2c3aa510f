// quarlo: the desktop runner. "--hidden" anywhere on the command line starts it in the tray.
#include "runner.h"

int main(int argc, char** argv) { return quarlo::runner::runRunner(argc, argv); }
