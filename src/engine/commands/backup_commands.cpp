/*
 * Turns the options of copy, cb, nvs and ota into calls to the backup library. Each entry binds
 * its options into a plain struct, names a check that rejects contradictory or incomplete ones,
 * and names a serve function that passes the rest to the library. cb, nvs and ota share their
 * functions, which template arguments adapt to each block, while copy has its own because its
 * partition is chosen by the user. The restore flag is read in several places (progress, standard
 * output, several ports, interrupt text), so a change to its meaning has to reach all of them.
 */
#include "engine/commands/backup_commands.h"

#include "common/errors.h"
#include "common/signals.h"
#include "engine/many_ports.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

// Giving neither flag passes: the direction is then left to the command's default.
void check_one_direction(bool backup, bool restore) {
    if (backup && restore) {
        throw InputError("Cannot backup and restore at the same time");
    }
}

void check_copy(const CopyArgs& o) {
    // The direction conflict is reported first, so a command line with both mistakes shows this
    // error and not the one about the partition.
    check_one_direction(o.backup, o.restore);
    // Checked before any module is reached: no package changes the table of a backup.
    const std::string names = " " + builtin_partitions().names(" ");
    // A missing name needs its own branch, because the lookup below dereferences the optional.
    if (!o.partition) {
        throw InputError("partition must be one of:" + names);
    }
    if (!builtin_partitions().contains(*o.partition)) {
        throw InputError("Invalid partition " + *o.partition + " must be one of:" + names);
    }
}

// The copy options; the partition stays optional on the command line until validation.
backup::CopyOptions copy_options(const CopyArgs& o) {
    backup::CopyOptions options;
    // A missing partition becomes an empty name here; check_copy is what turns such a command line
    // away.
    options.partition = o.partition.value_or("");
    options.file = o.file;
    options.restore = o.restore;
    options.backup = o.backup;
    return options;
}

void serve_copy(const CopyArgs& o, const GlobalOptions&, DeviceProgrammer& programmer,
                Console& console) {
    // Set before the first write, so that an interrupt at any point of the restore finds the text
    // in place. A backup registers none, as it has no half-written partition to resume.
    if (o.restore) {
        set_interrupt_follow_up(RESUME_AFTER_INTERRUPT);
    }
    backup::run_copy(programmer, console, copy_options(o));
}

using BlockCommand = void (*)(DeviceProgrammer&, Console&, const backup::BlockOptions&);

// cb, nvs and ota differ only in their help texts, their defaults and the block they serve.
template <BlockCommand serve>
void serve_block(const backup::BlockOptions& o, const GlobalOptions&, DeviceProgrammer& programmer,
                 Console& console) {
    // The library function is a template argument and not a captured value, so each instance, such
    // as serve_block<backup::run_nvs>, is an ordinary function that the entry can name as its
    // handler.
    serve(programmer, console, o);
}

void check_block(const backup::BlockOptions& o) {
    check_one_direction(o.backup, o.restore);
}

// A backup to "-" is the run's one text on standard output.
bool backs_up_to_standard_output(const backup::BlockOptions& o) {
    // An optional without a value compares unequal to any text, so a run without -f gives false
    // here.
    return !o.restore && o.file == "-";
}

// A file named with -f must differ per module: {MAC} or {PORT} makes it so. The default names
// carry the module's MAC already. The example is a name of the command's own kind: `example`
// with {MAC} in it.
std::string file_differs_per_module(const std::optional<std::string>& file, bool restore,
                                    const std::string& example) {
    // An empty result means there is no objection. One placeholder is enough: "{PORT}.bin" passes,
    // while "all.bin" goes on to the refusal below. "-" has no placeholder either, so standard
    // output is refused for several modules too.
    if (!file || file->find(MAC_PLACEHOLDER) != std::string::npos ||
        file->find(PORT_PLACEHOLDER) != std::string::npos) {
        return {};
    }
    // Both directions are refused for the same reason; only the wording differs, since a restore
    // reads the files and a backup creates them.
    if (restore) {
        return "With several ports each module is restored from its own file: -f " + *file +
               " names one file for all; put {MAC} or {PORT} in the name (e.g. -f " + example + ")";
    }
    return "With several ports each module needs its own file: -f " + *file +
           " would be the same for all; put {MAC} or {PORT} in the name (e.g. -f " + example + ")";
}

// The partition shapes just the suggested name: "-p nvs -f all.bin" is refused with the example
// "{MAC}-nvs.bin". The fallback "nvs" keeps that example readable when no partition was given, and
// selects nothing to read or write.
std::string copy_on_several_ports(const CopyArgs& o) {
    return file_differs_per_module(o.file, o.restore,
                                   "{MAC}-" + o.partition.value_or("nvs") + ".bin");
}

// cb, nvs and ota: "{MAC}.cb", "{MAC}.nvs", "{MAC}.ota", as their default names.
constexpr char CB_SUFFIX[] = ".cb";
constexpr char NVS_SUFFIX[] = ".nvs";
constexpr char OTA_SUFFIX[] = ".ota";
// The suffix has to be a named array with static storage, because a string literal cannot be a
// template argument. With NVS_SUFFIX the suggested name becomes "{MAC}.nvs".
template <const char* suffix>
std::string block_on_several_ports(const backup::BlockOptions& o) {
    return file_differs_per_module(o.file, o.restore, std::string("{MAC}") + suffix);
}
}  // namespace

// copy works on CopyArgs and not on the shared block options, because it carries a partition that
// has to be checked and shown in the progress.
CommandEntry copy_entry() {
    return make_command<CopyArgs>({
        .name = "copy",
        .help = "Read/Write flash memory partition",
        .bind =
            [](OptionBinder& b, CopyArgs& o) {
                b.text("-p,--partition", o.partition,
                       "The partition to read/write (" + builtin_partitions().names(", ") + ")");
                b.text("-f,--file", o.file, "name of the binary file (default: <wmac>-<part>.bin)");
                // The two flags fill separate fields, so giving both is still visible to
                // check_copy and neither silently wins.
                b.flag("-r,--restore", o.restore, "restore partition from binary file");
                b.flag("-b,--backup", o.backup, "backup partition to binary file (default)");
            },
        .check = check_copy,
        // The backup draws its reads, the restore its writes.
        .progress = [](const CopyArgs& o) -> ProgressLook {
            // Testing restore alone makes a command line with neither flag look like a backup,
            // which is the default that the help text states. The partition name goes along for
            // the backup's display.
            if (o.restore) {
                return {ProgressStyle::Padded};
            }
            return {ProgressStyle::CopyBackup, o.partition.value_or("")};
        },
        .run = serve_copy,
        .several_ports = copy_on_several_ports,
        .file_name = [](CopyArgs& o) { return &o.file; },
    });
}

// The file_name function returns a pointer to the option itself and not a copy, so its caller can
// change the name in place. The other two block entries do the same.
CommandEntry cb_entry() {
    return make_command<backup::BlockOptions>({
        .name = "cb",
        .help = "Read/Write config block",
        .bind =
            [](OptionBinder& b, backup::BlockOptions& o) {
                b.text("-f,--file", o.file, "name of the backup file  (default: <wmac>.cb)");
                b.flag("-b,--backup", o.backup, "backup cb partition to file");
                b.flag("-r,--restore", o.restore, "restore cb partition from file (default)");
            },
        .check = check_block,
        .data_to_standard_output = backs_up_to_standard_output,
        .run = serve_block<backup::run_cb>,
        .several_ports = block_on_several_ports<CB_SUFFIX>,
        .file_name = [](backup::BlockOptions& o) { return &o.file; },
    });
}

// Differs from the ota entry in its texts, its library function and its suffix; a change to one of
// the shared functions reaches all three block commands.
CommandEntry nvs_entry() {
    return make_command<backup::BlockOptions>({
        .name = "nvs",
        .help = "Read/Write non volatile storage",
        .bind =
            [](OptionBinder& b, backup::BlockOptions& o) {
                b.text("-f,--file", o.file, "name of the backup file (default: <wmac>.nvs)");
                b.flag("-r,--restore", o.restore, "restore nvs partition from file");
                b.flag("-b,--backup", o.backup, "backup nvs partition to file (default)");
            },
        .check = check_block,
        .data_to_standard_output = backs_up_to_standard_output,
        .run = serve_block<backup::run_nvs>,
        .several_ports = block_on_several_ports<NVS_SUFFIX>,
        .file_name = [](backup::BlockOptions& o) { return &o.file; },
    });
}

CommandEntry ota_entry() {
    return make_command<backup::BlockOptions>({
        .name = "ota",
        .help = "Read/Write ota block",
        .bind =
            [](OptionBinder& b, backup::BlockOptions& o) {
                b.text("-f,--file", o.file, "name of the backup file (default: <wmac>.ota)");
                b.flag("-r,--restore", o.restore, "restore ota partition from file");
                b.flag("-b,--backup", o.backup, "backup ota partition to file (default)");
            },
        .check = check_block,
        .data_to_standard_output = backs_up_to_standard_output,
        .run = serve_block<backup::run_ota>,
        .several_ports = block_on_several_ports<OTA_SUFFIX>,
        .file_name = [](backup::BlockOptions& o) { return &o.file; },
    });
}

}  // namespace updater
