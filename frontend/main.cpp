/*
 * Passes the arguments on and returns the front end's result as exit status.
 */
#include "frontend/FennockMain.hpp"

int main(int argc, char** argv) { return fennock::frontend::main(argc, argv); }
