/*
 * The program entry point; run_main's return value is the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return arok::run_main(argc, argv); }
