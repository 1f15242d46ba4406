#include "package/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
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
        std::map<std::string, std::string> links;  // symbolic link name -> its target text
        std::set<std::string> folders;             // folder entries, as named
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
                    links.erase(name);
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
            if (raw_name != nullptr) {
                // The last entry of a name is the one that counts, whatever its kind.
                links.erase(name);
            }
            const char* symlink = archive_entry_symlink(entry);
            if (archive_entry_filetype(entry) == AE_IFLNK && symlink != nullptr &&
                raw_name != nullptr) {
                package.members_.erase(name);
                links[name] = symlink;
            }
            if (archive_entry_filetype(entry) == AE_IFDIR && raw_name != nullptr) {
                folders.insert(name);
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
        resolve_links(package, links, folders);
        return package;
    }

  private:
    // Every symbolic link that leads, within the archive, to a regular member stands for that
    // member's bytes; any other link is no member, and the reason is kept for the message.
    static void resolve_links(PackageArchive& package,
                              const std::map<std::string, std::string>& links,
                              const std::set<std::string>& folders) {
        if (links.empty()) {
            return;
        }
        // Lookups by normalised path: "./app.bin" and "app.bin" are one place in the archive.
        std::map<std::string, std::string> regular_at;
        std::set<std::string> folder_at;
        for (const auto& [name, data] : package.members_) {
            if (auto path = normalised_member_path(name)) {
                regular_at[*path] = name;
                for (std::size_t slash = path->find('/'); slash != std::string::npos;
                     slash = path->find('/', slash + 1)) {
                    folder_at.insert(path->substr(0, slash));  // holds a member, so a folder
                }
            }
        }
        for (const std::string& name : folders) {
            if (auto path = normalised_member_path(name)) {
                folder_at.insert(*path);
            }
        }
        std::map<std::string, std::string> link_at;  // normalised path -> link name
        for (const auto& [name, target] : links) {
            if (auto path = normalised_member_path(name)) {
                link_at[*path] = name;
            }
        }
        for (const auto& [name, target] : links) {
            std::string why;
            std::string current = name;
            std::string current_target = target;
            for (std::size_t hop = 0;; ++hop) {
                if (hop == MAX_LINK_CHAIN) {
                    why = fmt::format("which leads round in a loop or through more than {} links",
                                      MAX_LINK_CHAIN);
                    break;
                }
                const auto path = link_target_path(current, current_target);
                if (!path) {
                    why = "outside the package";
                    break;
                }
                if (auto member = regular_at.find(*path); member != regular_at.end()) {
                    package.members_[name] = package.members_.at(member->second);
                    break;
                }
                if (auto next = link_at.find(*path); next != link_at.end()) {
                    current = next->second;
                    current_target = links.at(current);
                    continue;
                }
                why = path->empty() || folder_at.contains(*path)
                          ? "a folder"
                          : "which the package does not hold";
                break;
            }
            if (!why.empty()) {
                package.link_problems_[name] =
                    fmt::format("a link to '{}', {}", printable(target), why);
            }
        }
    }

    // A member name as a path inside the archive: "." parts dropped, ".." taken back, no
    // leading or doubled slashes. Nothing when it climbs out of the archive.
    static std::optional<std::string> normalised_member_path(std::string_view name) {
        std::vector<std::string_view> parts;
        std::size_t at = 0;
        while (at <= name.size()) {
            std::size_t slash = name.find('/', at);
            if (slash == std::string_view::npos) {
                slash = name.size();
            }
            const std::string_view part = name.substr(at, slash - at);
            if (part == "..") {
                if (parts.empty()) {
                    return std::nullopt;
                }
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            at = slash + 1;
        }
        std::string path;
        for (const std::string_view part : parts) {
            path += (path.empty() ? "" : "/") + std::string(part);
        }
        return path;
    }

    // Where the link `link` (a member name) points: its target read from the link's own
    // folder. An absolute target, or one that climbs out of the archive, points nowhere in it.
    static std::optional<std::string> link_target_path(const std::string& link,
                                                       const std::string& target) {
        if (target.empty() || target.front() == '/') {
            return std::nullopt;
        }
        const std::size_t slash = link.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : link.substr(0, slash + 1);
        return normalised_member_path(folder + target);
    }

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

std::optional<std::string> PackageArchive::link_problem(const std::string& name) const {
    auto it = link_problems_.find(name);
    if (it == link_problems_.end()) {
        return std::nullopt;
    }
    return it->second;
}

ImageBytes PackageArchive::find(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? nullptr : it->second;
}

}  // namespace updater
