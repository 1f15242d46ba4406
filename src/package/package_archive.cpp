#include "package/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"

namespace updater {
namespace {

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveFree>;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string reader_message(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

[[noreturn]] void fail_reading(struct archive* a) {
    throw Failure("Cannot read firmware package: " + reader_message(a));
}

// Only readers that work on the bytes alone: the mtree reader would open files named inside
// the package, and the filters that fall back to outside programs are left out.
ArchiveHandle new_reader() {
    ArchiveHandle a(archive_read_new());
    if (!a) {
        throw Failure("Cannot read firmware package: out of memory");
    }
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_lzma(a.get());
    archive_read_support_filter_compress(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_format_cpio(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_format_7zip(a.get());
    return a;
}

}  // namespace

// Walks the archive once and keeps every regular member, checking the limits as it goes.
class ArchiveIndexer {
  public:
    static PackageArchive index(struct archive* a) {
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
                fail_reading(a);
            }
            const char* raw_name = archive_entry_pathname(entry);
            if (raw_name == nullptr) {
                raw_name = archive_entry_pathname_utf8(entry);
            }
            const std::string name = raw_name != nullptr ? raw_name : "";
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
                    fail_reading(a);
                }
                continue;
            }

            auto data = std::make_shared<std::vector<std::uint8_t>>();
            data->reserve(static_cast<std::size_t>(declared));
            for (;;) {
                la_ssize_t got = archive_read_data(a, chunk.data(), chunk.size());
                if (got < 0) {
                    fail_reading(a);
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
            name, size, MAX_MEMBER_SIZE));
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

PackageArchive PackageArchive::from_memory(std::span<const std::uint8_t> bytes) {
    ArchiveHandle a = new_reader();
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        fail_reading(a.get());
    }
    return ArchiveIndexer::index(a.get());
}

PackageArchive PackageArchive::from_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw Failure(
            fmt::format("Cannot open firmware package {}: {}", path, std::strerror(errno)));
    }
    ArchiveHandle a = new_reader();
    if (archive_read_open_fd(a.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) {
        fail_reading(a.get());
    }
    return ArchiveIndexer::index(a.get());
}

ImageBytes PackageArchive::find(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? nullptr : it->second;
}

}  // namespace updater
