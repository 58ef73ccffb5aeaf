#pragma once
// Whether the card a scan reads is still in, asked every few seconds while it runs. The device list
// answers it, but a list makes the engine open and probe every disk of the machine, hundreds of ms of
// CPU each time on a loaded machine, beside the scan. What the kernel shows of the card's own disk costs
// a few small reads, so a list runs only when that changed since a list last named the disk.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/roots.h"
#include "shell/runner/enginerun.h"

namespace shell {

// What the kernel shows of the whole disk numbered N: its name, device number, size and a loop device's
// backing file. Empty when no disk has that number.
std::string disk_entry(uint32_t number, const platform::SystemRoots& roots = platform::system_roots());

class CardWatch {
public:
    explicit CardWatch(DeviceLister& lister, platform::SystemRoots roots = platform::system_roots())
        : lister_(lister), roots_(std::move(roots)) {}

    // Whether the device list names disk `number`, as a list begun now would say: a list runs unless the
    // disk's entry is the one it had when the last list named it. A failed list is passed on.
    lumivor::Result<bool> present(const std::string& engine, uint32_t number);

private:
    DeviceLister& lister_;
    const platform::SystemRoots roots_;
    std::mutex mutex_;
    struct Listed {
        uint32_t number;
        std::string entry;
    };
    std::optional<Listed> listed_;  // the disk the last list named, with its entry read before that list
};

}  // namespace shell
