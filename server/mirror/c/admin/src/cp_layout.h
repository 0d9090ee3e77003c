// Where the fields of a mirror's cluster partition lie. The driver, the function library
// and this library all read the partition at these places, chosen by its sector size:
// "4.0" is the layout of 512-byte sectors, "5.0" that of 4096-byte sectors. Offsets are
// bytes from the start of the partition; integers are little-endian.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mdadmn::cp {

inline constexpr char kMagicWord[] = "Kestravion_tovi";
inline constexpr off_t kMagic = 0;
inline constexpr size_t kMagicSize = 64;
inline constexpr off_t kVersion = 64;
inline constexpr size_t kVersionSize = 4;  // "4.0" and its NUL
inline constexpr off_t kCreated = 68;
inline constexpr size_t kCreatedSize = 20;  // "%Y/%m/%d %H:%M:%S" and its NUL

inline constexpr off_t kInit = 1024;
inline constexpr off_t kDirty = 1028;
inline constexpr off_t kActive = 1032;
inline constexpr off_t kAbnormal = 1036;
inline constexpr off_t kDiff = 1040;
inline constexpr off_t kShutdown = 1048;
inline constexpr off_t kRandom = 1052;
inline constexpr off_t kMount = 1056;
inline constexpr off_t kNmpSize = 1060;  // 64-bit count of KB
inline constexpr off_t kIsolate = 1068;
inline constexpr off_t kUmountMax = 1072;
inline constexpr off_t kUmountLast = 1076;
inline constexpr off_t kFsckMax = 1080;
inline constexpr off_t kFsckLast = 1084;
inline constexpr off_t kCurrent = 1536;  // current-server name of a hybrid disk
inline constexpr size_t kCurrentSize = 256;
inline constexpr off_t kDiskError = 4116;

// The places that depend on the sector size.
struct Places {
    int sector;
    const char* version;
    off_t disconnect;
    off_t lastupdate;
    off_t mirrorbreak;
    off_t bitmap;
    off_t heartbeat;  // the first of kSlots slots
    size_t slot;
};
inline constexpr Places k512{512, "4.0", 8192, 8704, 9216, 10240, 0x105000, 1024};
inline constexpr Places k4096{4096, "5.0", 8192, 12288, 16384, 20480, 0x10A000, 8192};
inline constexpr int kSlots = 32;
// What initialisation leaves at the start of each heartbeat slot.
inline constexpr uint32_t kSlotInitial = 2;

// Null for a sector size without a layout.
inline constexpr const Places* places_for(int sector) {
    return sector == 512 ? &k512 : sector == 4096 ? &k4096 : nullptr;
}

// Older layouts, all of 512-byte sectors, as far as the converter reads them: "1.0" has its
// disk-error flag and times elsewhere and no isolate flag, "2.0" the current places but no
// isolate flag, "3.0" the isolate flag right after a 4-byte NMP size.
inline constexpr off_t kV1DiskError = 1044;
inline constexpr off_t kV1Disconnect = 2048;
inline constexpr off_t kV1LastUpdate = 3072;
inline constexpr off_t kV1MirrorBreak = 4096;
inline constexpr off_t kV3Isolate = 1064;

}  // namespace mdadmn::cp
