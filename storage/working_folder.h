// storage/working_folder.h — where an installed client keeps its files.
//
// The client reads and writes everything relative to its working folder. Run from a build tree it
// stays where it was started (./run and the tests set that folder up). Installed as
// PREFIX/bin/brindlewhisper beside PREFIX/share/brindlewhisper, it works in the user's own folder,
// $XDG_DATA_HOME/brindlewhisper or ~/.local/share/brindlewhisper, which it seeds with links to the
// packaged assets, relay key and certificate authority (entries already there are never replaced, so
// a user's own copy wins and an upgraded package's new files appear).
#pragma once
#include <string>

// PREFIX/share/brindlewhisper when exe_path is PREFIX/bin/<name> and that folder exists; else "".
std::string installed_share_folder(const std::string& exe_path);

// The per-user folder: xdg_data_home + "/brindlewhisper" when it is an absolute path (relative ones
// are invalid and ignored), else home + "/.local/share/brindlewhisper"; "" when neither is usable.
std::string user_data_folder(const char* xdg_data_home, const char* home);

// Makes `folder` (owner-only, parents as needed) and links every entry of share_folder missing there.
bool seed_working_folder(const std::string& share_folder, const std::string& folder, std::string& error);

// At start-up, before any file is read: for an installed client, seed the user folder and change into
// it; otherwise do nothing. False with `error` when an installed client has no usable folder.
bool enter_working_folder(std::string& error);
