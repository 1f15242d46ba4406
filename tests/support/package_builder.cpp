/*
 * Streams the members one by one through libarchive's tar writer and the chosen compression
 * filter, collecting the result in a byte vector through a write callback. Format, filter and
 * block settings come before the open, each header comes before its data, and the close completes
 * the output. A failed step throws std::runtime_error, and the owning pointers free the handles on
 * that path too.
 */
#include "support/package_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

struct WriterFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The void pointer is the client data given to archive_write_open. Returning the full length tells
// libarchive that the whole block was taken.
la_ssize_t append(struct archive*, void* out, const void* buffer, size_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    bytes->insert(bytes->end(), data, data + length);
    return static_cast<la_ssize_t>(length);
}

void check(struct archive* a, int status) {
    // libarchive's codes are zero or negative and fall with severity, so ARCHIVE_OK and
    // ARCHIVE_WARN pass while ARCHIVE_FAILED and ARCHIVE_FATAL throw.
    if (status < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(a));
    }
}

}  // namespace

std::vector<std::uint8_t> build_package(const std::vector<PackageMember>& members,
                                        Compression compression) {
    // Declared before the archive so that it outlives it: freeing an archive left open by an
    // exception can still call append.
    std::vector<std::uint8_t> out;
    std::unique_ptr<struct archive, WriterFree> a(archive_write_new());
    check(a.get(), archive_write_set_format_pax_restricted(a.get()));
    switch (compression) {
        case Compression::None:
            break;
        case Compression::Gzip:
            check(a.get(), archive_write_add_filter_gzip(a.get()));
            break;
        case Compression::Bzip2:
            check(a.get(), archive_write_add_filter_bzip2(a.get()));
            break;
        case Compression::Xz:
            check(a.get(), archive_write_add_filter_xz(a.get()));
            break;
    }
    // A last block size of 1 turns off the padding of the final block, which would otherwise add
    // zero bytes after a compressed stream.
    check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1));
    check(a.get(), archive_write_open(a.get(), &out, nullptr, append, nullptr));
    for (const auto& member : members) {
        std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_perm(entry.get(), 0644);
        switch (member.kind) {
            case PackageMember::Kind::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The tar header comes before the data and states its length, so the size must be
                // known here.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
                break;
            case PackageMember::Kind::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), member.link_target.c_str());
                break;
            case PackageMember::Kind::Hardlink:
                // A tar hard link is a regular file entry without data that names another.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), member.link_target.c_str());
                break;
            case PackageMember::Kind::Directory:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
        }
        check(a.get(), archive_write_header(a.get(), entry.get()));
        // An empty file is complete with its header alone. Data given for a link or directory is
        // ignored.
        if (member.kind == PackageMember::Kind::File && !member.data.empty()) {
            la_ssize_t written =
                archive_write_data(a.get(), member.data.data(), member.data.size());
            if (written < 0 || static_cast<std::size_t>(written) != member.data.size()) {
                throw std::runtime_error("short write of a package member");
            }
        }
    }
    // Writes the end of the archive and flushes the compressor into the vector, so it must precede
    // the return. Calling it here also lets its status be checked.
    check(a.get(), archive_write_close(a.get()));
    return out;
}

}  // namespace testing_support
