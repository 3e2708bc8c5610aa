#include "gpio_chips.h"

#include <dirent.h>

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "diagnostics.h"
#include "gpio_header.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string listOf(const std::vector<const ChipEntry*>& chips)
{
    std::string list;
    for (const ChipEntry* chip : chips)
        list += (list.empty() ? "" : ", ") + chipText(*chip);
    return list;
}

std::string chipsHere(const std::vector<ChipEntry>& chips)
{
    if (chips.empty())
        return " (there is no GPIO chip)";
    std::vector<const ChipEntry*> all;
    for (const ChipEntry& chip : chips)
        all.push_back(&chip);
    return " (the GPIO chips here: " + listOf(all) + ")";
}

// ENOTTY is libgpiod's word for a device that is no GPIO chip; the others
// say that the device or its driver went between the listing and the
// opening.
bool noChip(int error)
{
    return error == ENOTTY || error == ENODEV || error == ENXIO || error == ENOENT;
}

}  // namespace

void ChipCloser::operator()(gpiod_chip* chip) const
{
    gpiod_chip_close(chip);
}

std::string chipText(const ChipEntry& chip)
{
    return chip.label.empty() ? nameOf(chip.path) : nameOf(chip.path) + " [" + chip.label + "]";
}

std::string chipText(gpiod_chip* chip)
{
    std::string text = gpiod_chip_name(chip);
    text += " [";
    text += gpiod_chip_label(chip);
    text += "]";
    return text;
}

std::string pinBeyondUnits(int pin, const char* unit, const std::string& text, int count)
{
    std::string why = "pin " + std::to_string(pin) + " is not a " + unit + " of " + text + ", which has ";
    if (count == 0)
        return why + "none";
    return why + unit + "s 0 to " + std::to_string(count - 1);
}

std::string chipOpenError(const std::string& path, int error)
{
    if (error == ENOTTY)
        return path + " is not a GPIO chip";
    std::string message = "cannot open " + path + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM)
        message += " (the bridge's user needs to read and write it; boards give that to the group gpio)";
    return message;
}

bool listChips(const std::string& dir, std::vector<ChipEntry>& chips)
{
    chips.clear();
    std::unique_ptr<DIR, DirCloser> entries(opendir(dir.c_str()));
    if (!entries) {
        warnErrno("cannot read %s", dir.c_str());
        return false;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        // readdir64: in a 32-bit program readdir fails with EOVERFLOW at the
        // first entry whose inode number or offset does not fit 32 bits, as
        // on a 64-bit kernel's file systems under qemu.
        const dirent64* entry = readdir64(entries.get());
        if (entry == nullptr) {
            if (errno != 0) {
                warnErrno("cannot read %s", dir.c_str());
                return false;
            }
            break;
        }
        if (std::strncmp(entry->d_name, "gpiochip", 8) == 0)
            names.push_back(entry->d_name);
    }
    // gpiochip2 before gpiochip10.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });

    for (const std::string& name : names) {
        ChipEntry chip;
        chip.path = dir + "/" + name;
        gpiod_chip* opened = gpiod_chip_open(chip.path.c_str());
        if (opened == nullptr) {
            chip.openError = errno;
            if (noChip(chip.openError))
                continue;
        } else {
            chip.label = gpiod_chip_label(opened);
            gpiod_chip_close(opened);
        }
        chips.push_back(chip);
    }
    return true;
}

ChipFound findChip(const std::vector<ChipEntry>& chips, const std::string& wanted, std::string& path,
                   std::string& message)
{
    std::vector<const ChipEntry*> fitting;
    const ChipEntry* unopened = nullptr;
    for (const ChipEntry& chip : chips) {
        // A name is unique: it is the device's own.
        if (!wanted.empty() && nameOf(chip.path) == wanted) {
            path = chip.path;
            return ChipFound::Yes;
        }
        if (chip.openError != 0 && unopened == nullptr)
            unopened = &chip;
        if (wanted.empty() ? isHeaderController(chip.label) : chip.label == wanted)
            fitting.push_back(&chip);
    }

    if (fitting.size() == 1) {
        path = fitting[0]->path;
        return ChipFound::Yes;
    }
    if (fitting.size() > 1) {
        message = (wanted.empty() ? "several GPIO chips are pin controllers of the 40-pin header: "
                                  : "several GPIO chips are labelled '" + wanted + "': ")
                  + listOf(fitting) + "; name one by its path with --gpio chardev:PATH";
        return ChipFound::Failed;
    }
    // The one wanted may be the chip that could not be looked at.
    if (unopened != nullptr) {
        message = chipOpenError(unopened->path, unopened->openError);
        return ChipFound::Failed;
    }
    message = (wanted.empty() ? "no GPIO chip of the 40-pin header: none is labelled " + headerControllers()
                              : "no GPIO chip named or labelled '" + wanted + "'")
              + chipsHere(chips);
    return ChipFound::Absent;
}

ChipFound chipPathOf(const std::string& target, std::string& path, std::string& message)
{
    path = target;
    if (target.find('/') != std::string::npos)
        return ChipFound::Yes;
    std::vector<ChipEntry> chips;
    if (!listChips("/dev", chips))
        return ChipFound::Failed;
    return findChip(chips, target, path, message);
}
