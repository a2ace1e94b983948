// app/file_picker.cpp — the "Send File" picker: folder listing, navigation, and its window.
#include "app/file_picker.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <pwd.h>
#include <unistd.h>

#include "app/keys.h"
#include "app/test_dump.h"

// One shared state for every picker. Only one is open at a time, and it is told apart by its key.
FilePickerState file_picker;
// Set only when a file is chosen, never by "Choose this folder". picker_start_folder tries it
// before the home folder.
std::string picker_last_folder;

namespace fs = std::filesystem;

// [SECTION] Listing

namespace {

// Only A–Z are folded; bytes of non-ASCII names are left as they are.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Only spaces and tabs count as blanks. A string of nothing but blanks gives "".
std::string trim_blanks(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Case-insensitive order, with ties broken by the exact bytes, so "A" always sorts before "a" and
// the order is strict.
bool by_name(const FilePickerEntry& a, const FilePickerEntry& b) {
    std::string la = lower_ascii(a.name), lb = lower_ascii(b.name);
    return la != lb ? la < lb : a.name < b.name;
}

}  // namespace

// Example: ".png, .jpg ,," gives {".png", ".jpg"}, since empty items are dropped. The `<=` reads
// the item after the last comma. An empty string yields one empty item, which is dropped, so the
// result is {}.
std::vector<std::string> split_filter_list(const std::string& filters) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= filters.size()) {
        std::size_t comma = filters.find(',', start);
        if (comma == std::string::npos) comma = filters.size();
        std::string item = trim_blanks(filters.substr(start, comma - start));
        if (!item.empty()) items.push_back(item);
        start = comma + 1;
    }
    return items;
}

// Case-insensitive suffix test: "Photo.JPG" matches ".jpg". An empty filter or ".*" lets every
// file through.
bool file_matches_filter(const std::string& name, const std::string& filter) {
    if (filter.empty() || filter == ".*") return true;
    if (name.size() <= filter.size()) return false;  // ".txt" alone is a hidden file, not a text file
    return lower_ascii(name.substr(name.size() - filter.size())) == lower_ascii(filter);
}

// Folders come first, each ignoring the filter, then the files that match; each group is sorted by
// by_name. If the folder cannot be opened, the result is empty and error holds the message.
std::vector<FilePickerEntry> list_picker_folder(const std::string& folder, const std::string& filter, std::string& error) {
    std::vector<FilePickerEntry> folders, files;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        error = ec.message();
        return {};
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        FilePickerEntry entry;
        entry.name = it->path().filename().string();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {  // follows links, so a linked folder opens like a folder
            entry.is_folder = true;
            folders.push_back(entry);
        } else if (file_matches_filter(entry.name, filter)) {
            std::error_code size_ec;
            // Sockets, devices and other files that are not regular show size 0, as does any file
            // whose size cannot be read.
            std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
            entry.size = size_ec ? 0 : size;
            files.push_back(entry);
        }
    }
    error.clear();
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(files.begin(), files.end(), by_name);
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

// Example: "/home/u/" has no filename part, so it becomes "/home/u" and its parent "/home" is
// returned. "/" stays "/". A relative "docs" has no parent, so "docs" itself comes back.
std::string parent_folder_of(const std::string& folder) {
    fs::path path = fs::path(folder).lexically_normal();
    if (path.has_filename() == false && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();  // "a/b/" → "a/b"
    fs::path parent = path.parent_path();
    return parent.empty() ? path.string() : parent.string();
}

// [SECTION] Navigation

void picker_enter_folder(FilePickerState& picker, const std::string& folder) {
    std::string error;
    // filter_index indexes filters. With no filters, the listing is unfiltered.
    std::string filter = picker.filters.empty() ? "" : picker.filters[static_cast<std::size_t>(picker.filter_index)];
    std::vector<FilePickerEntry> entries = list_picker_folder(folder, filter, error);
    // When the folder cannot be listed and it differs from the one shown, the old listing stays
    // and only the error is shown. On first opening, OpenFilePicker has already set picker.folder
    // to this folder, so a failure there falls through and shows an empty listing with the error.
    if (!error.empty() && picker.folder != folder && !picker.folder.empty()) {
        picker.error = folder + ": " + error;  // stay where we were: the old listing is still usable
        return;
    }
    picker.folder = folder;
    picker.entries = std::move(entries);
    picker.error = error.empty() ? "" : folder + ": " + error;
    // Each listing starts with its first entry selected, or none when it is empty.
    picker.selected = picker.entries.empty() ? -1 : 0;
    picker.scroll_to_selected = true;
}

void picker_go_parent(FilePickerState& picker) { picker_enter_folder(picker, parent_folder_of(picker.folder)); }

// Clamped to the ends, so Home and End can pass the entry count as delta to reach the first or
// last entry.
void picker_move_selection(FilePickerState& picker, int delta) {
    if (picker.entries.empty()) return;
    int last = static_cast<int>(picker.entries.size()) - 1;
    picker.selected = std::clamp(picker.selected + delta, 0, last);
    picker.scroll_to_selected = true;
}

// Example: 1536 gives "1.5 KiB". 1048550 bytes is 1023.975 KiB, which would round to "1024.0", so
// it moves up to "1.0 MiB". The unit stops at EiB.
std::string human_size(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1023.95 KiB would print as "1024.0 KiB": move up once the rounded figure reaches 1024.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// The last chosen folder wins, then home, then the working folder. Errors from is_directory count
// as "not a folder". If current_path fails too, the result is "".
std::string picker_start_folder(const std::string& last_folder, const std::string& home) {
    std::error_code ec;
    if (!last_folder.empty() && fs::is_directory(last_folder, ec)) return last_folder;
    if (!home.empty() && fs::is_directory(home, ec)) return home;
    return fs::current_path(ec).string();
}

// HOME when it is set and not empty, otherwise the password database entry for the current user,
// otherwise "".
std::string user_home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "";
}

void picker_activate(FilePickerState& picker, int index) {
    // Indexes out of range are ignored, including selected == -1 in an empty listing.
    if (index < 0 || index >= static_cast<int>(picker.entries.size())) return;
    const FilePickerEntry& entry = picker.entries[static_cast<std::size_t>(index)];
    std::string path = (fs::path(picker.folder) / entry.name).string();
    // Folders open in both modes.
    if (entry.is_folder) {
        picker_enter_folder(picker, path);
        return;
    }
    if (picker.choose_folder) return;  // files are shown for orientation only
    picker.chosen_path = path;
    picker.finished = true;
    picker.confirmed = true;
    // Only a file choice remembers its folder for the next picker.
    picker_last_folder = picker.folder;
}

// Marking the picker finished makes DisplayFilePicker report it as done; chosen_path is cleared so
// nothing stale is read.
void picker_cancel(FilePickerState& picker) {
    picker.finished = true;
    picker.confirmed = false;
    picker.chosen_path.clear();
}

// Only in folder mode: the chosen path is the folder currently shown.
void picker_choose_folder(FilePickerState& picker) {
    if (!picker.choose_folder || picker.folder.empty()) return;
    picker.chosen_path = picker.folder;
    picker.finished = true;
    picker.confirmed = true;
}

// Out-of-range indexes are ignored. A new filter reloads the current folder; the selection returns
// to the first entry.
void picker_set_filter(FilePickerState& picker, int filter_index) {
    if (filter_index < 0 || filter_index >= static_cast<int>(picker.filters.size())) return;
    picker.filter_index = filter_index;
    picker_enter_folder(picker, picker.folder);
}

// [SECTION] Dialog calls

void OpenFilePicker(const std::string& key, const std::string& title, const std::string& filters,
                    const std::string& start_folder) {
    // A fresh state replaces the old one whole, so a picker open under another key is dropped.
    FilePickerState fresh;
    fresh.key = key;
    fresh.title = title;
    fresh.open = true;
    fresh.filters = split_filter_list(filters);
    std::error_code ec;
    std::string folder = start_folder.empty() ? picker_start_folder(picker_last_folder, user_home_folder()) : start_folder;
    // Made absolute and normalised. A trailing slash is then removed except on "/", so "docs/"
    // relative to /a becomes "/a/docs".
    fresh.folder = fs::absolute(folder, ec).lexically_normal().string();
    if (fresh.folder.size() > 1 && fresh.folder.back() == '/') fresh.folder.pop_back();
    // The folder is listed before the swap, so the new state is complete when it becomes visible.
    picker_enter_folder(fresh, fresh.folder);
    file_picker = std::move(fresh);
}

void OpenFolderPicker(const std::string& key, const std::string& title, const std::string& start_folder) {
    // ".*" lists every file. Files are shown, but picker_activate ignores them in this mode.
    OpenFilePicker(key, title, ".*", start_folder);
    file_picker.choose_folder = true;
}

namespace {

void HandlePickerKeys(FilePickerState& picker) {
    // Keys act only while the picker window or one of its child windows has the focus.
    if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) return;
    if (ImGui::GetIO().WantTextInput) return;  // the filter combo or another field has the keyboard
    if (NamedKeyPressed(ImGuiKey_UpArrow)) picker_move_selection(picker, -1);
    if (NamedKeyPressed(ImGuiKey_DownArrow)) picker_move_selection(picker, +1);
    if (NamedKeyPressed(ImGuiKey_PageUp)) picker_move_selection(picker, -10);
    if (NamedKeyPressed(ImGuiKey_PageDown)) picker_move_selection(picker, +10);
    // Home and End move by the whole entry count, which the clamp turns into the first or last
    // entry.
    if (NamedKeyPressed(ImGuiKey_Home, false)) picker_move_selection(picker, -static_cast<int>(picker.entries.size()));
    if (NamedKeyPressed(ImGuiKey_End, false)) picker_move_selection(picker, static_cast<int>(picker.entries.size()));
    if (NamedKeyPressed(ImGuiKey_Backspace)) picker_go_parent(picker);
    // Enter on a folder opens it; Enter on a file chooses it unless in folder mode.
    if (EnterPressed(false)) picker_activate(picker, picker.selected);
    if (NamedKeyPressed(ImGuiKey_Escape, false)) picker_cancel(picker);
}

void DrawPickerHeader(FilePickerState& picker) {
    bool parent = ImGui::Button("Parent");
    TestHookItem("picker Parent");
    if (parent) picker_go_parent(picker);
    ImGui::SameLine();
    ImGui::TextUnformatted(picker.folder.c_str());
    TestHookNote(("picker folder " + picker.folder).c_str());
    if (!picker.filters.empty()) {
        ImGui::SetNextItemWidth(ImGui::GetFontSize() * 8.0f);
        const char* current = picker.filters[static_cast<std::size_t>(picker.filter_index)].c_str();
        if (ImGui::BeginCombo("Filter", current)) {
            for (int i = 0; i < static_cast<int>(picker.filters.size()); ++i)
                if (ImGui::Selectable(picker.filters[static_cast<std::size_t>(i)].c_str(), i == picker.filter_index))
                    picker_set_filter(picker, i);
            ImGui::EndCombo();
        }
    }
    if (!picker.error.empty()) ImGui::TextWrapped("%s", picker.error.c_str());
}

void DrawPickerEntries(FilePickerState& picker) {
    // A negative height fills the window except for two rows kept for the footer.
    float footer = ImGui::GetFrameHeightWithSpacing() * 2.0f;
    ImGui::BeginChild("##entries", ImVec2(0.0f, -footer), true);
    for (int i = 0; i < static_cast<int>(picker.entries.size()); ++i) {
        const FilePickerEntry& entry = picker.entries[static_cast<std::size_t>(i)];
        std::string label = entry.is_folder ? "[DIR] " + entry.name + "/" : entry.name;
        // "##" plus the index gives each row its own ID whatever its label.
        label += "##" + std::to_string(i);
        bool is_selected = i == picker.selected;
        bool clicked = ImGui::Selectable(label.c_str(), is_selected, ImGuiSelectableFlags_AllowDoubleClick);
        if (ImGui::IsItemVisible()) TestHookItem(("picker " + entry.name).c_str());
        if (clicked) {
            picker.selected = i;
            if (ImGui::IsMouseDoubleClicked(0)) {
                picker_activate(picker, i);
                break;  // the listing may have changed under the loop
            }
        }
        if (!entry.is_folder) {
            // The size sits seven font-heights from the right edge of the list.
            ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::GetFontSize() * 7.0f);
            ImGui::TextDisabled("%s", human_size(entry.size).c_str());
        }
        // Scrolls once after a keyboard move or a new listing, then the flag is cleared so the
        // user can scroll freely.
        if (is_selected && picker.scroll_to_selected) {
            ImGui::SetScrollHereY();
            picker.scroll_to_selected = false;
        }
    }
    ImGui::EndChild();
}

void DrawPickerFooter(FilePickerState& picker) {
    if (picker.choose_folder) {
        ImGui::Text("Folder: %s", picker.folder.c_str());
        if (ImGui::Button("Choose this folder")) picker_choose_folder(picker);
        TestHookItem("picker Choose this folder");
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) picker_cancel(picker);
        TestHookItem("picker Cancel");
        return;
    }
    // "Choose" is enabled only when the selection is a file.
    bool file_selected = picker.selected >= 0 && picker.selected < static_cast<int>(picker.entries.size()) &&
                         !picker.entries[static_cast<std::size_t>(picker.selected)].is_folder;
    ImGui::Text("File: %s", file_selected ? picker.entries[static_cast<std::size_t>(picker.selected)].name.c_str() : "");
    if (!file_selected) ImGui::BeginDisabled();
    bool choose = ImGui::Button("Choose");
    TestHookItem("picker Choose");
    if (choose) picker_activate(picker, picker.selected);
    if (!file_selected) ImGui::EndDisabled();
    ImGui::SameLine();
    bool cancel = ImGui::Button("Cancel");
    TestHookItem("picker Cancel");
    if (cancel) picker_cancel(picker);
}

}  // namespace

// False unless the open picker has this key. Once finished, the picker returns true every frame
// without drawing, until CloseFilePicker.
bool DisplayFilePicker(const std::string& key, ImGuiWindowFlags flags, ImVec2 min_size, ImVec2 max_size) {
    FilePickerState& picker = file_picker;
    if (!picker.open || picker.key != key) return false;
    if (picker.finished) return true;  // reported until the caller closes it
    // A size of zero or less means no limit in that direction.
    if (max_size.x <= 0.0f) max_size.x = FLT_MAX;
    if (max_size.y <= 0.0f) max_size.y = FLT_MAX;
    // Used only the first time, so a size the user sets is kept.
    ImGui::SetNextWindowSize(ImVec2(640.0f, 420.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(min_size, max_size);
    bool keep_open = true;
    // "##key" lets pickers with the same title still be separate windows.
    std::string window_name = picker.title + "##" + key;
    if (ImGui::Begin(window_name.c_str(), &keep_open, flags)) {
        HandlePickerKeys(picker);
        DrawPickerHeader(picker);
        DrawPickerEntries(picker);
        DrawPickerFooter(picker);
    }
    ImGui::End();
    // The window's close box counts as Cancel.
    if (!keep_open && !picker.finished) picker_cancel(picker);
    return picker.finished;
}

bool FilePickerConfirmed() { return file_picker.finished && file_picker.confirmed; }

// "" unless the picker was confirmed.
std::string FilePickerChosenPath() { return file_picker.confirmed ? file_picker.chosen_path : ""; }

// Only the flags are cleared. The folder and listing stay until the next OpenFilePicker replaces
// the state.
void CloseFilePicker() {
    file_picker.open = false;
    file_picker.finished = false;
    file_picker.confirmed = false;
}
