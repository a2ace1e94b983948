// storage/working_folder.cpp — the installed client's per-user working folder.
#include "storage/working_folder.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool make_folders(const std::string& path, std::string& error) {
    if (path.empty() || is_directory(path)) return true;
    if (!make_folders(parent_of(path), error)) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string executable_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

std::string installed_share_folder(const std::string& exe_path) {
    std::string bin = parent_of(exe_path);
    if (base_of(bin) != "bin") return "";
    std::string share = parent_of(bin) + "/share/brindlewhisper";
    return is_directory(share) ? share : "";
}

std::string user_data_folder(const char* xdg_data_home, const char* home) {
    if (xdg_data_home && xdg_data_home[0] == '/') return std::string(xdg_data_home) + "/brindlewhisper";
    if (home && home[0] == '/') return std::string(home) + "/.local/share/brindlewhisper";
    return "";
}

bool seed_working_folder(const std::string& share_folder, const std::string& folder, std::string& error) {
    if (!make_folders(folder, error)) return false;
    DIR* dir = ::opendir(share_folder.c_str());
    if (!dir) {
        error = share_folder + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string link = folder + "/" + name;
        struct stat st{};
        if (::lstat(link.c_str(), &st) == 0) continue;  // the user's own entry (or an earlier link) stays
        if (::symlink((share_folder + "/" + name).c_str(), link.c_str()) != 0 && errno != EEXIST) {
            error = link + ": " + std::strerror(errno);
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

bool enter_working_folder(std::string& error) {
    std::string share = installed_share_folder(executable_path());
    if (share.empty()) return true;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    std::string folder = user_data_folder(std::getenv("XDG_DATA_HOME"), home);
    if (folder.empty()) {
        error = "no home folder to keep Brindlewhisper's files in";
        return false;
    }
    if (!seed_working_folder(share, folder, error)) return false;
    if (::chdir(folder.c_str()) != 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
