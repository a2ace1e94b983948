// app/export_dialog.cpp — the "Export conversation" pop-up: format, folder (typed or chosen in the file
// picker's folder mode), the log password, "Export" and "Close". Draws and dispatches only.
#include "app/export_dialog.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <string>

#include "app/export_logic.h"
#include "app/file_picker.h"
#include "app/log_prompt.h"
#include "app/test_dump.h"

namespace {

const char* const EXPORT_WINDOW = "Export conversation";
const char* const FOLDER_PICKER_KEY = "ExportFolderDlgKey";

void DrawFolderPicker(ExportDialog::Data& d) {
    if (!DisplayFilePicker(FOLDER_PICKER_KEY, ImGuiWindowFlags_NoCollapse, ImVec2(0, 0), ImVec2(0, 0))) return;
    if (FilePickerConfirmed()) std::snprintf(d.folder, sizeof d.folder, "%s", FilePickerChosenPath().c_str());
    CloseFilePicker();
}

}  // namespace

void DrawExportDialog() {
    ExportDialog::Data& d = export_dialog.data;
    DrawFolderPicker(d);  // a window of its own, in front of the dialog while it is open
    if (!d.open) return;
    if (d.open_requested) {
        ImGui::SetNextWindowFocus();
        d.open_requested = false;
    }
    // A window rather than a modal pop-up: the folder picker must take clicks while it shows.
    bool keep_open = true;
    ImGui::SetNextWindowBgAlpha(1.0f);  // over the chat's lines, which would show through and blur the form
    if (!ImGui::Begin(EXPORT_WINDOW, &keep_open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
        ImGui::End();
        if (!keep_open) close_export_dialog();
        return;
    }
    ImGui::Text("The whole conversation with %s, from the chat log.", d.peer.c_str());
    ImGui::RadioButton("Plain text", &d.format, 0);
    TestHookItem("export Plain text");
    ImGui::SameLine();
    ImGui::RadioButton("HTML", &d.format, 1);
    TestHookItem("export HTML");
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 24.0f);
    ImGui::InputText("Folder", d.folder, sizeof d.folder);
    TestHookItem("export Folder", true);
    TestHookNote((std::string("export folder ") + d.folder).c_str());
    ImGui::SameLine();
    if (ImGui::Button("Choose...")) OpenFolderPicker(FOLDER_PICKER_KEY, "Export to folder", d.folder);
    TestHookItem("export Choose");
    ImGui::TextUnformatted("Chat log password:");
    const bool entered = ImGui::InputText("##ExportPassword", d.password, sizeof d.password,
                                          ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
    const ImGuiID field_id = ImGui::GetItemID();
    TestHookItem("export Password", true);
    const bool pressed = ImGui::Button("Export");
    TestHookItem("export Export");
    if (pressed || entered) {
        ForgetPasswordEdits(field_id);
        press_export_conversation();
    }
    ImGui::SameLine();
    if (ImGui::Button("Close")) keep_open = false;
    TestHookItem("export Close");
    if (!d.message.empty()) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36.0f);
        ImGui::TextColored(d.message_ok ? ImVec4(0.3f, 1.0f, 0.3f, 1.0f) : ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "%s",
                           d.message.c_str());
        ImGui::PopTextWrapPos();
        TestHookNote(("export " + std::string(d.message_ok ? "ok " : "error ") + d.message).c_str());
    }
    ImGui::End();
    if (!keep_open) close_export_dialog();
}
