// app/file_picker.h — the small file picker behind "Send File": a window listing one folder (folders first),
// a parent-folder button, an extension filter, Choose and Cancel; usable with the mouse or the keyboard
// (Up/Down select, Enter opens a folder or chooses a file, Backspace goes up, Escape cancels).
//
// Used like a dialog: OpenFilePicker once, DisplayFilePicker every frame (it draws nothing while closed and
// returns true in the frame the user chose or cancelled), then FilePickerConfirmed / FilePickerChosenPath,
// then CloseFilePicker. Main thread only. The listing and navigation are plain functions tests call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

// [SECTION] Listing

struct FilePickerEntry {
    std::string name;
    bool is_folder = false;
    std::uint64_t size = 0;  // bytes, files only
};

// ".*,.txt,.png" → {".*", ".txt", ".png"}; blanks around items are dropped, empty items skipped.
std::vector<std::string> split_filter_list(const std::string& filters);
// ".*" (or an empty filter) matches every name; ".txt" matches names ending in .txt, ASCII case ignored.
bool file_matches_filter(const std::string& name, const std::string& filter);
// The folder's entries: sub-folders first, then the files the filter lets through, each group sorted by
// name (ASCII case ignored); "." and ".." are not listed. On failure returns nothing and sets error.
std::vector<FilePickerEntry> list_picker_folder(const std::string& folder, const std::string& filter, std::string& error);
// The folder above an absolute folder path ("/" stays "/").
std::string parent_folder_of(const std::string& folder);
// A size as people read it: "512 B", "1.0 KiB", "1.2 MiB", "3.4 GiB" (one decimal, binary units).
std::string human_size(std::uint64_t bytes);
// Where the picker opens: `last_folder` (the folder of the last file chosen) while it still is a folder,
// else `home` while it is one, else the working folder.
std::string picker_start_folder(const std::string& last_folder, const std::string& home);
// The user's home folder: $HOME, else the password database's entry; empty when neither is known.
std::string user_home_folder();

// [SECTION] Picker state and navigation

struct FilePickerState {
    std::string key, title;              // the dialog's key and window title
    bool open = false;                   // shown until the user chose or cancelled (and until closed)
    bool finished = false;               // the user chose or cancelled; Display reports it
    bool confirmed = false;              // finished by choosing a file
    std::string folder;                  // absolute path of the listed folder
    std::string chosen_path;             // folder + "/" + the chosen file
    std::vector<std::string> filters;    // from the filter list; index 0 is the starting filter
    int filter_index = 0;
    std::vector<FilePickerEntry> entries;
    int selected = -1;                   // index into entries, -1 for none
    std::string error;                   // why the folder could not be listed
    bool scroll_to_selected = false;
    bool choose_folder = false;          // folder mode: the listed folder is what is chosen, files only show
};

extern FilePickerState file_picker;  // main thread only
extern std::string picker_last_folder;  // main thread only; the folder of the last file chosen this run

// Lists a folder into the state (selection cleared).
void picker_enter_folder(FilePickerState& picker, const std::string& folder);
void picker_go_parent(FilePickerState& picker);
// Moves the selection by delta, clamped to the list.
void picker_move_selection(FilePickerState& picker, int delta);
// Opens the entry at index when it is a folder; chooses it (finished, confirmed) when it is a file.
void picker_activate(FilePickerState& picker, int index);
void picker_cancel(FilePickerState& picker);
// Folder mode's choice: the listed folder (finished, confirmed).
void picker_choose_folder(FilePickerState& picker);
void picker_set_filter(FilePickerState& picker, int filter_index);

// [SECTION] Dialog calls

// Opens the picker for key in start_folder (when empty: picker_start_folder of the last folder and home).
void OpenFilePicker(const std::string& key, const std::string& title, const std::string& filters,
                    const std::string& start_folder = "");
// Draws the picker window while it is open for key; true in the frame the user chose or cancelled.
// A max_size of 0 x 0 means no maximum.
// The same picker in folder mode: the user walks to a folder and chooses it; FilePickerChosenPath gives it.
void OpenFolderPicker(const std::string& key, const std::string& title, const std::string& start_folder = "");
bool DisplayFilePicker(const std::string& key, ImGuiWindowFlags flags, ImVec2 min_size, ImVec2 max_size);
bool FilePickerConfirmed();
std::string FilePickerChosenPath();
void CloseFilePicker();
