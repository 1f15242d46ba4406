#include "package/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/printable.h"

namespace updater {
namespace {

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveFree>;

std::string reader_message(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// "firmware package NAME", or without a name for bytes that came from no file.
std::string package_named(const std::string& name) {
    return name.empty() ? "firmware package" : "firmware package " + printable(name);
}

[[noreturn]] void fail_reading(struct archive* a, const std::string& name) {
    const std::string reason = printable(reader_message(a));
    std::string message = fmt::format("Cannot read {}: {}", package_named(name), reason);
    if (reason.starts_with("Unrecognized archive format")) {
        // Most often an image given where a package belongs.
        message += fmt::format(
            "\nA firmware package is a tar archive (plain or compressed with gzip, bzip2 or xz). "
            "A single image is flashed with: updater flash -f {} -p PARTITION",
            name.empty() ? "FILE" : printable(name));
    }
    throw Failure(message);
}

// A package is a tar archive, plain or compressed with gzip, bzip2 or xz, and nothing else:
// other formats are refused as unrecognized. Only readers that work on the bytes alone: the
// filters that fall back to outside programs are left out.
ArchiveHandle new_reader() {
    ArchiveHandle a(archive_read_new());
    if (!a) {
        throw Failure("Cannot read firmware package: out of memory");
    }
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    return a;
}

}  // namespace

// Walks the archive once and keeps every regular member, checking the limits as it goes.
class ArchiveIndexer {
  public:
    static PackageArchive index(struct archive* a, const std::string& package_name) {
        PackageArchive package;
        std::uint64_t expanded = 0;
        struct archive_entry* entry = nullptr;
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (;;) {
            int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_WARN) {
                fail_reading(a, package_name);
            }
            const char* raw_name = archive_entry_pathname(entry);
            if (raw_name == nullptr) {
                raw_name = archive_entry_pathname_utf8(entry);
            }
            const std::string name = raw_name != nullptr ? raw_name : "";
            // A hard link to a file added before stands for that file's bytes (tar writes a
            // file added twice that way); a link to anything else is no member.
            const char* hardlink = archive_entry_hardlink(entry);
            if (hardlink != nullptr) {
                if (raw_name != nullptr) {
                    if (auto earlier = package.members_.find(hardlink);
                        earlier != package.members_.end()) {
                        package.members_[name] = earlier->second;
                    }
                }
                if (archive_read_data_skip(a) < ARCHIVE_WARN) {
                    fail_reading(a, package_name);
                }
                continue;
            }
            const bool regular = archive_entry_filetype(entry) == AE_IFREG;
            const std::uint64_t declared =
                archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                    ? static_cast<std::uint64_t>(archive_entry_size(entry))
                    : 0;
            if (regular && declared > MAX_MEMBER_SIZE) {
                refuse_member(name, declared);
            }
            check_expanded(a, expanded + declared);

            if (!regular || raw_name == nullptr) {
                // Links, directories and devices are not images; skipping still costs the
                // decompression, which the declared size was counted for above.
                expanded += declared;
                if (archive_read_data_skip(a) < ARCHIVE_WARN) {
                    fail_reading(a, package_name);
                }
                continue;
            }

            auto data = std::make_shared<std::vector<std::uint8_t>>();
            data->reserve(static_cast<std::size_t>(declared));
            for (;;) {
                la_ssize_t got = archive_read_data(a, chunk.data(), chunk.size());
                if (got < 0) {
                    fail_reading(a, package_name);
                }
                if (got == 0) {
                    break;
                }
                data->insert(data->end(), chunk.begin(), chunk.begin() + got);
                if (data->size() > MAX_MEMBER_SIZE) {
                    refuse_member(name, data->size());
                }
                check_expanded(a, expanded + data->size());
            }
            expanded += data->size();
            package.members_[name] = std::move(data);
        }
        return package;
    }

  private:
    [[noreturn]] static void refuse_member(const std::string& name, std::uint64_t size) {
        throw Failure(fmt::format(
            "Firmware package member '{}' is larger than the largest flash ({} bytes, at most {})",
            printable(name), size, MAX_MEMBER_SIZE));
    }

    static void check_expanded(struct archive* a, std::uint64_t members) {
        // The uncompressed stream position also counts headers, so a flood of tiny members
        // is caught as well as one huge one.
        const la_int64_t stream = archive_filter_bytes(a, 0);
        const std::uint64_t stream_bytes = stream > 0 ? static_cast<std::uint64_t>(stream) : 0;
        if (members > MAX_EXPANDED_SIZE || stream_bytes > MAX_EXPANDED_SIZE) {
            throw Failure(
                fmt::format("Firmware package expands to more than {} bytes; refusing to read it",
                            MAX_EXPANDED_SIZE));
        }
    }
};

PackageArchive PackageArchive::from_memory(std::span<const std::uint8_t> bytes,
                                           const std::string& name) {
    ArchiveHandle a = new_reader();
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        fail_reading(a.get(), name);
    }
    return ArchiveIndexer::index(a.get(), name);
}

PackageArchive PackageArchive::from_file(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = files::read_input(path, MAX_PACKAGE_FILE + 1);
    } catch (const files::FolderError&) {
        throw Failure(
            fmt::format("Cannot read {}: it is a folder, not a file (a package is a "
                        "tar archive)",
                        package_named(path)));
    } catch (const Failure& e) {
        // "Cannot open PATH: reason" said of the package.
        const std::string message = e.what();
        if (!message.starts_with("Cannot ")) {
            throw;
        }
        const std::size_t space = message.find(' ', std::string_view("Cannot ").size());
        throw Failure(message.substr(0, space) + " firmware package" + message.substr(space));
    }
    if (bytes.empty()) {
        // A FIFO nobody writes to, a download that failed: nothing to look at.
        throw InputError(fmt::format("Cannot read {}: the file is empty", package_named(path)));
    }
    if (bytes.size() > MAX_PACKAGE_FILE) {
        throw Failure(
            fmt::format("The {} is larger than any package (more than {} bytes); "
                        "refusing to read it",
                        package_named(path), MAX_PACKAGE_FILE));
    }
    return from_memory(bytes, path);
}

bool PackageArchive::has(const std::string& name) const {
    return members_.find(name) != members_.end();
}

ImageBytes PackageArchive::find(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? nullptr : it->second;
}

}  // namespace updater
