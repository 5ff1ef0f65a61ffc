// The access-point change test over the text of a live supplicant file: any bytes, with
// each kind of stored access point (none, BSSID, band, channel, all three). The answer is
// 0 or 1, and a file the profile writer could have written for the same settings is no
// change.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configuration/configuration_options.h"
#include "configuration/profile_hopping.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzQuietLogging();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    char bssid[] = "aa:bb:cc:dd:ee:01";
    char band24[] = "2_4";
    char band50[] = "5_0";
    char band70[] = "7_0";
    const AccessPointOptions stored[] = {
        {nullptr, -1, nullptr}, {bssid, -1, nullptr}, {nullptr, -1, band24},   {nullptr, 5180, nullptr},
        {bssid, 5180, band50},  {nullptr, 0, band70}, {nullptr, 2147483647, band50},
    };
    FUZZ_CHECK(accessPointTextUpdate(nullptr, text) >= 0);
    for (const AccessPointOptions& accessPoint : stored) {
        int changed = accessPointTextUpdate(&accessPoint, text);
        FUZZ_CHECK(changed == 0 || changed == 1);
    }
    return 0;
}
