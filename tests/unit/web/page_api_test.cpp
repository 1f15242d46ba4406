// What the page's production line relies on: every production run (a flash given "ports")
// appends its record lines where the page reads them, and a one-module job appends none.
#include <gtest/gtest.h>

#include "web/job_requests.h"

namespace {

using nlohmann::json;

class GuiProductionRecord : public ::testing::Test {
  protected:
    updater::web::WorkFolder work;
    // The last member is the session record, the path used when no locked mode supplies its own.
    // It is built from the work folder, which therefore has to be declared first.
    updater::web::PlanContext context{work, nullptr, {}, {}, work.path() / "production.jsonl"};

    // Only plans the job and returns the path it would append to; nothing runs and no record is
    // written. An empty result means the job keeps no record.
    std::optional<std::string> record_of(const json& body) {
        return updater::web::plan_job(body, context).request.record;
    }
};

TEST_F(GuiProductionRecord, ProductionRunsAppendToTheSessionRecord) {
    const std::string own = (work.path() / "production.jsonl").string();
    // The upload must exist before the plans below, because a flash naming an unknown package is
    // refused before there is a record to look at.
    const json package = {{"package", work.add_upload("tar")}};
    EXPECT_EQ(record_of({{"command", "flash"}, {"ports", {"COM3", "COM4"}}, {"options", package}}),
              own);
    EXPECT_EQ(record_of({{"command", "flash"}, {"ports", {"COM3"}}, {"options", package}}), own)
        << "a retry of one module is a production run too";
    // The key decides, not the number of modules: COM3 under "ports" is recorded above, and the
    // same COM3 under "port" is not.
    EXPECT_EQ(record_of({{"command", "flash"}, {"port", "COM3"}, {"options", package}}),
              std::nullopt);
    EXPECT_EQ(record_of({{"command", "wifi"}, {"port", "COM3"}}), std::nullopt);
    // With the session path cleared, even a run over two ports has nowhere to append and gets no
    // record.
    context.session_record.clear();
    EXPECT_EQ(record_of({{"command", "flash"}, {"ports", {"COM3", "COM4"}}, {"options", package}}),
              std::nullopt);
}

TEST_F(GuiProductionRecord, TheLockedModeKeepsItsRecordFileAndOtherwiseUsesTheSessionRecord) {
    context.list_ports = [] {
        return std::vector<updater::web::ListedPort>{{"COM3", "board", "USB VID:PID=0403:6001"}};
    };
    // The mode's own record path wins over the session record, which the fixture has set as well.
    const updater::web::ProductionMode with_file{"/line/pkg.tar.gz", {"0403:6001"}, "/line/log"};
    context.production = &with_file;
    EXPECT_EQ(record_of({{"command", "flash"}, {"ports", {"COM3"}}}), "/line/log");
    // The third member is left empty here, so the plan falls back to the session record.
    const updater::web::ProductionMode without_file{"/line/pkg.tar.gz", {"0403:6001"}, {}};
    context.production = &without_file;
    EXPECT_EQ(record_of({{"command", "flash"}, {"ports", {"COM3"}}}),
              (work.path() / "production.jsonl").string());
}

}  // namespace
