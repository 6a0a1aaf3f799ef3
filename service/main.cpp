/*
 * Passes the command line unchanged to QuorvaneConnectMain and returns its result as the process
 * exit status.
 */
#include "service/QuorvaneConnect.h"

int main(int argc, char** argv) { return QuorvaneConnectMain(argc, argv); }
