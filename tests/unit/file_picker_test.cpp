// tests/unit/file_picker_test.cpp — the "Send File" picker: filters, folder listing, navigation, and the
// window driven by keys and buttons in a headless GUI context.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/file_picker.h"
#include "headless_imgui.h"

namespace {

namespace fs = std::filesystem;

// A folder tree: docs/ Zeta/ b.TXT a.txt c.png .hidden.txt, and docs/inner.txt.
class FilePicker : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/brindle-picker-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directory(root + "/docs");
        fs::create_directory(root + "/Zeta");
        // Each file holds the five bytes "12345", which is the size the listing test expects;
        // "docs/inner.txt" lands inside the subfolder because the name is joined onto root.
        for (const char* name : {"b.TXT", "a.txt", "c.png", ".hidden.txt", "docs/inner.txt"})
            std::ofstream(root + "/" + name) << "12345";
    }
    void TearDown() override { fs::remove_all(root); }

    // Reduces entries to their names so a listing's order can be compared with a literal list in
    // one expectation.
    static std::vector<std::string> names(const std::vector<FilePickerEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
};

TEST(FilePickerFilters, SplitAndMatch) {
    // Pieces are trimmed of spaces and empty pieces are dropped, so " .png " becomes ".png" and
    // the ",," between ".png" and ".jpg" adds nothing.
    EXPECT_EQ(split_filter_list(".*,.txt, .png ,,.jpg"), (std::vector<std::string>{".*", ".txt", ".png", ".jpg"}));
    EXPECT_TRUE(split_filter_list("").empty());
    struct Case {
        const char* name;
        const char* filter;
        bool match;
    } cases[] = {
        {"a.txt", ".*", true}, {"noext", ".*", true},    {"a.txt", ".txt", true}, {"A.TXT", ".txt", true},
        {"a.png", ".txt", false}, {".txt", ".txt", false}, {"a.txt.bak", ".txt", false}, {"x", "", true},
    };
    // Per these cases, ".*" and the empty filter match any name, even one without a dot; an
    // extension matches regardless of case; a name that is only the extension, or a longer ending
    // such as ".txt.bak", does not match.
    for (const Case& c : cases) EXPECT_EQ(file_matches_filter(c.name, c.filter), c.match) << c.name << " " << c.filter;
}

TEST(FilePickerFolders, ParentOf) {
    EXPECT_EQ(parent_folder_of("/a/b"), "/a");
    // A trailing slash is ignored, and the root is its own parent, so going up from "/" stays put.
    EXPECT_EQ(parent_folder_of("/a/b/"), "/a");
    EXPECT_EQ(parent_folder_of("/a"), "/");
    EXPECT_EQ(parent_folder_of("/"), "/");
}

TEST(FilePickerSizes, ReadAsPeopleReadThem) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048524, "1023.9 KiB"},
        {1048525, "1.0 MiB"},  // 1023.95 KiB would round to "1024.0 KiB"
        {1258291, "1.2 MiB"},
        {12ull << 20, "12.0 MiB"},
        {3650722202ull, "3.4 GiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    // Below 1024 the count is shown in bytes; above, one decimal in binary units. 1048525 / 1024
    // is 1023.95, which would print as "1024.0 KiB", so it moves up to MiB; 1258291 / 1048576 is
    // 1.2.
    for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

TEST_F(FilePicker, StartsInTheLastFolderUsedElseHomeElseTheWorkingFolder) {
    const std::string here = fs::current_path().string();
    // The first argument is the last folder used, the second the home folder; each is taken only
    // if it is an existing folder, else the next one is tried.
    EXPECT_EQ(picker_start_folder(root + "/docs", root), root + "/docs");
    EXPECT_EQ(picker_start_folder("", root), root);
    EXPECT_EQ(picker_start_folder(root + "/gone", root), root);  // a folder removed since
    EXPECT_EQ(picker_start_folder(root + "/a.txt", root), root);  // not a folder
    EXPECT_EQ(picker_start_folder("", root + "/gone"), here);
    EXPECT_EQ(picker_start_folder("", ""), here);
}

TEST_F(FilePicker, ListsFoldersFirstThenFilteredFilesByName) {
    std::string error;
    // Folders come first, then files; "docs" before "Zeta" and "a.txt" before "b.TXT" show the
    // name order ignores case, and dot-named files are listed, not hidden.
    EXPECT_EQ(names(list_picker_folder(root, ".*", error)),
              (std::vector<std::string>{"docs", "Zeta", ".hidden.txt", "a.txt", "b.TXT", "c.png"}));
    EXPECT_EQ(names(list_picker_folder(root, ".txt", error)),
              (std::vector<std::string>{"docs", "Zeta", ".hidden.txt", "a.txt", "b.TXT"}));
    std::vector<FilePickerEntry> entries = list_picker_folder(root, ".png", error);
    // With ".png" only c.png passes, so the two folders plus that one file make three entries, the
    // file last.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].is_folder);
    EXPECT_EQ(entries[2].size, 5u);
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(list_picker_folder(root + "/missing", ".*", error).empty());
    EXPECT_FALSE(error.empty());
}

TEST_F(FilePicker, NavigationChoosesAFileOrCancels) {
    FilePickerState picker;
    picker.filters = {".*"};
    picker_enter_folder(picker, root);
    // Entering a folder puts the selection on its first entry.
    ASSERT_EQ(picker.selected, 0);
    picker_activate(picker, 0);  // docs/
    EXPECT_EQ(picker.folder, root + "/docs");
    EXPECT_EQ(names(picker.entries), std::vector<std::string>{"inner.txt"});
    picker_go_parent(picker);
    EXPECT_EQ(picker.folder, root);

    // Moves are clamped to the listing: root has six entries with ".*", so the selection stops at
    // 0 going up and at 5 going down.
    picker_move_selection(picker, -5);
    EXPECT_EQ(picker.selected, 0);
    picker_move_selection(picker, 100);
    EXPECT_EQ(picker.selected, 5);  // c.png, the last entry
    // A folder that cannot be listed leaves the current folder and entries as they were and only
    // sets the error.
    picker_enter_folder(picker, root + "/missing");  // refused: the listing stays
    EXPECT_EQ(picker.folder, root);
    EXPECT_FALSE(picker.error.empty());
    EXPECT_FALSE(picker.finished);

    picker_activate(picker, picker.selected);
    EXPECT_TRUE(picker.finished);
    EXPECT_TRUE(picker.confirmed);
    EXPECT_EQ(picker.chosen_path, root + "/c.png");

    // Cancelling after a confirmed choice clears both the confirmation and the chosen path.
    picker_cancel(picker);
    EXPECT_TRUE(picker.finished);
    EXPECT_FALSE(picker.confirmed);
    EXPECT_TRUE(picker.chosen_path.empty());
}

// Folder mode (the export's folder): files only show, a folder is entered, and the listed folder is chosen.
TEST_F(FilePicker, FolderModeChoosesTheListedFolder) {
    // Opens the shared file_picker in folder mode, which the following lines check through a
    // reference to it.
    OpenFolderPicker("Folder", "Export to folder", root);
    FilePickerState& picker = file_picker;
    ASSERT_TRUE(picker.choose_folder);
    picker_activate(picker, static_cast<int>(picker.entries.size()) - 1);  // c.png: a file is not a choice
    EXPECT_FALSE(picker.finished);
    picker_activate(picker, 0);  // docs/
    EXPECT_EQ(picker.folder, root + "/docs");
    picker_choose_folder(picker);
    EXPECT_TRUE(FilePickerConfirmed());
    EXPECT_EQ(FilePickerChosenPath(), root + "/docs");
    CloseFilePicker();
    // A default-constructed state is in file mode, so choosing its folder leaves it unfinished.
    FilePickerState files;  // the file mode has no folder to choose
    picker_enter_folder(files, root);
    picker_choose_folder(files);
    EXPECT_FALSE(files.finished);
}

// Drives the real window: keys go through the 1.86 key map as the SDL back end fills it.
class FilePickerWindow : public FilePicker {
protected:
    HeadlessImGui gui;
    void SetUp() override {
        FilePicker::SetUp();
        ImGuiIO& io = ImGui::GetIO();
        // Each key is mapped to index 100 plus its ImGuiKey value in KeysDown, which frame() sets
        // and clears through the same map.
        for (ImGuiKey key : {ImGuiKey_UpArrow, ImGuiKey_DownArrow, ImGuiKey_Enter, ImGuiKey_Escape, ImGuiKey_Backspace,
                             ImGuiKey_KeyPadEnter, ImGuiKey_PageUp, ImGuiKey_PageDown, ImGuiKey_Home, ImGuiKey_End})
            io.KeyMap[key] = 100 + key;
    }
    // One frame with the named key held down (or none), then one with it released.
    bool frame(ImGuiKey key = ImGuiKey_COUNT) {
        ImGuiIO& io = ImGui::GetIO();
        // The key is held for one frame and released in the next; the result is OR-ed because
        // either frame may report the picker finished.
        if (key != ImGuiKey_COUNT) io.KeysDown[io.KeyMap[key]] = true;
        gui.begin();
        bool finished = DisplayFilePicker("Key", ImGuiWindowFlags_NoCollapse, ImVec2(0, 0), ImVec2(0, 0));
        gui.end();
        if (key != ImGuiKey_COUNT) io.KeysDown[io.KeyMap[key]] = false;
        gui.begin();
        finished = DisplayFilePicker("Key", ImGuiWindowFlags_NoCollapse, ImVec2(0, 0), ImVec2(0, 0)) || finished;
        gui.end();
        return finished;
    }
};

TEST_F(FilePickerWindow, KeyboardOpensAFolderAndChoosesAFile) {
    EXPECT_FALSE(frame());  // closed: draws nothing, reports nothing
    OpenFilePicker("Key", "Choose File", ".*,.txt", root);
    EXPECT_FALSE(frame());
    EXPECT_FALSE(frame(ImGuiKey_Enter));  // docs/ is selected first
    EXPECT_EQ(file_picker.folder, root + "/docs");
    EXPECT_FALSE(frame(ImGuiKey_Backspace));
    EXPECT_EQ(file_picker.folder, root);
    // Three presses from the first entry reach index 3, a.txt.
    for (int i = 0; i < 3; ++i) frame(ImGuiKey_DownArrow);  // docs, Zeta, .hidden.txt, a.txt
    EXPECT_TRUE(frame(ImGuiKey_Enter));
    EXPECT_TRUE(FilePickerConfirmed());
    EXPECT_EQ(FilePickerChosenPath(), root + "/a.txt");
    CloseFilePicker();
    EXPECT_FALSE(frame());
    EXPECT_FALSE(FilePickerConfirmed());
}

TEST_F(FilePickerWindow, EscapeCancels) {
    OpenFilePicker("Key", "Choose File", ".*", root);
    frame();
    EXPECT_TRUE(frame(ImGuiKey_Escape));
    EXPECT_FALSE(FilePickerConfirmed());
    EXPECT_EQ(FilePickerChosenPath(), "");
    CloseFilePicker();
    OpenFilePicker("Other", "Choose File", ".*", root);
    // DisplayFilePicker is called with "Key", so a picker opened under "Other" neither draws nor
    // reports.
    EXPECT_FALSE(frame());  // another key's picker is not this one's
    CloseFilePicker();
}

TEST_F(FilePickerWindow, ChoosingAFileMakesItsFolderTheNextStart) {
    OpenFilePicker("Key", "Choose File", ".*", root + "/docs");
    frame();
    // docs lists only inner.txt, so the selection stays on it and Enter chooses it.
    frame(ImGuiKey_DownArrow);
    EXPECT_TRUE(frame(ImGuiKey_Enter));
    CloseFilePicker();
    EXPECT_EQ(picker_last_folder, root + "/docs");
    // With no start folder given, the picker opens in picker_last_folder.
    OpenFilePicker("Key", "Choose File", ".*");
    EXPECT_EQ(file_picker.folder, root + "/docs");
    CloseFilePicker();
    // picker_last_folder is shared state; it is cleared so later tests do not start in this
    // temporary folder, which TearDown deletes.
    picker_last_folder.clear();
}

}  // namespace
