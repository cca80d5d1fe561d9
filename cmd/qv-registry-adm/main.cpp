/*
 * Hands the command line to qv::cmd::Execute, whose result becomes the exit status.
 */
#include "cmd/qv-registry-adm/app/root.h"

int main(int argc, char** argv) { return qv::cmd::Execute(argc, argv); }
