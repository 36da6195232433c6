#include "server/startup.h"

int main(int argc, char** argv) { return tarvo::Main(argc, argv); }
