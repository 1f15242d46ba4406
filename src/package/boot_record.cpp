/*
 * Builds the record that selects the boot partition and writes it to `otadata`. ota_data_record
 * only assembles bytes, so the result can be predicted without a module; set_ota reports the
 * choice, pads the record and passes it on as a single write.
 */
#include "package/boot_record.h"

#include <zlib.h>

#include <algorithm>

#include "programmer/partitions.h"

namespace updater {
namespace {

// Low byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::array<std::uint8_t, OTA_RECORD_SIZE> ota_data_record(bool ota, std::uint32_t image_size) {
    // The CRC covers a header of four 0xFF bytes and the first 36 bytes of the record.
    std::array<std::uint8_t, 4 + OTA_RECORD_SIZE> buffer{};
    std::fill_n(buffer.begin(), 4, 0xFF);
    // The record sits right behind the header so that one CRC call can run over both; the header
    // is dropped when `out` is filled.
    std::uint8_t* record = buffer.data() + 4;
    put_le32(record + 0, ota ? 1 : 0);
    put_le32(record + 4, ota ? 0 : 1);
    put_le32(record + 8, 0);
    put_le32(record + 12, image_size);
    put_le32(record + 16, 0);
    std::fill_n(record + 20, 16, 0xFF);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), buffer.data(), 4 + 36);
    put_le32(record + 36, static_cast<std::uint32_t>(crc & 0xFFFFFFFFu));

    std::array<std::uint8_t, OTA_RECORD_SIZE> out{};
    std::copy_n(record, OTA_RECORD_SIZE, out.begin());
    return out;
}

void set_ota(DeviceProgrammer& prog, bool ota, std::uint32_t image_size) {
    const auto record = ota_data_record(ota, image_size);
    prog.reporter().note(
        {NoteKind::Result,
         ota ? "Booting from partition: <b>ota_0</b>" : "Booting from partition: <b>factory</b>",
         {{"boot_partition", std::string(ota ? "ota_0" : "factory")}}});
    prog.debug_line(ota ? "Setting otadata partition to boot from ota_0"
                        : "Setting otadata partition to boot from factory");

    const std::uint32_t start = prog.partitions().start("otadata");
    const std::uint32_t size = prog.partitions().size("otadata");
    // The larger of the two sizes keeps the copy below within `data` when the table gives
    // `otadata` fewer than 40 bytes.
    Bytes data(std::max<std::size_t>(size, OTA_RECORD_SIZE), 0xFF);
    std::copy(record.begin(), record.end(), data.begin());
    prog.write(start, data);
}

}  // namespace updater
