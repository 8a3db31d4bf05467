#pragma once
// The save step's fixture: a stand-in dialog that answers with a path in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "save_dialog_stand_in.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

using velmor::testing::read_file;

class SaveExportFileTest : public ::testing::Test {
 protected:
  ExportSaveOutcome save(std::optional<fs::path> answer, std::string_view bytes) {
    dialog = std::make_shared<SaveDialogStandIn>(std::move(answer));
    return save_export_file(answered_with(dialog), "velmor-account-export.json", text_bytes(bytes));
  }

  testing::TempDir folder;
  std::shared_ptr<SaveDialogStandIn> dialog;
};

}  // namespace
}  // namespace velmor::app
