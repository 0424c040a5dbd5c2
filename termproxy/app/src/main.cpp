// vorx [--service | --window] [ZebManager host]

#include "termproxy/app/vorx.h"

int main(int argc, char** argv) { return kvt::vorx::VorxMain(argc, argv); }
