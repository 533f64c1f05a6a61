// The command `zelkor`.

#include "kavrel/startup/entry.h"

int main(int argc, char** argv) { return zelkor::kavrel::zelkor_main(argc, argv); }
