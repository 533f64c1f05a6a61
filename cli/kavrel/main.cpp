// The command `zelkor`.

#include "kavrel/startup/entry.h"
#include "platform/http.h"

int main(int argc, char** argv) {
    // libcurl's process-wide set-up belongs before any thread exists.
    zelkor::platform::http_global_init();
    return zelkor::kavrel::zelkor_main(argc, argv);
}
