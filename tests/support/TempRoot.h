// A unique machine root for one test: a fresh folder set as SCANDRV_ROOT, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

// Points SCANDRV_ROOT at a new temporary folder for the object's lifetime, then puts the old value
// back, or unsets it, and deletes the folder. The variable belongs to the whole process, so nested
// objects must end in reverse order.
class TempRoot {
public:
    TempRoot()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "scandrv-test-XXXXXX").string();
        char* made = ::mkdtemp(templ.data());
        path_ = made ? made : "";
        // Copied into old_ before setenv, which may invalidate the returned pointer.
        const char* old = std::getenv("SCANDRV_ROOT");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        ::setenv("SCANDRV_ROOT", path_.c_str(), 1);
    }
    ~TempRoot()
    {
        if (hadOld_)
            ::setenv("SCANDRV_ROOT", old_.c_str(), 1);
        else
            ::unsetenv("SCANDRV_ROOT");
        std::error_code ec;
        // Reports a failure through ec, as a destructor must not throw.
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace testsupport
