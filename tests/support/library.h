// Test host support: loads the built library exactly as a host application does, and
// resolves its exported functions by name.
//
// Every Library object loads its own copy of the library file, so each test starts from
// the state the library has right after load.
#ifndef KAVREL_TESTS_LIBRARY_H
#define KAVREL_TESTS_LIBRARY_H

#include "KAVREL_LINK.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

#ifndef KAVREL_LINK_PATH
#error "KAVREL_LINK_PATH must name the built library"
#endif

namespace testhost {

struct Api {
    SetComInfoFn SetComInfo = nullptr;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    FlashLocalRegisterFn FlashLocalRegister = nullptr;
    PLCAddressChangeIntefFn PLCAddressChangeIntef = nullptr;
    QueryFinishFlagFn QueryFinishFlag = nullptr;
    ComCommunicationFn ComCommunication = nullptr;
    DataComFn DataCom = nullptr;
    AddListReadVarFn AddListReadVar = nullptr;
    AddListWriteVarFn AddListWriteVar = nullptr;
    AddListOnceReadVarFn AddListOnceReadVar = nullptr;
    ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    GetRegisterDataFn GetRegisterData = nullptr;
    SetRegisterDataFn SetRegisterData = nullptr;
    void (*construct)(void* self) = nullptr;  // KAVREL_LINK::KAVREL_LINK()
};

// Resolves every export of the library behind `handle`; returns the name of the first one
// missing, or null when all are there.
inline const char* resolveExports(void* handle, Api& api) {
    const char* missing = nullptr;
    auto resolve = [&](auto& f, const char* name) {
        f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(handle, name));
        if (!f && !missing) missing = name;
    };
    resolve(api.SetComInfo, "SetComInfo");
    resolve(api.RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
    resolve(api.FlashLocalRegister, "FlashLocalRegister");
    resolve(api.PLCAddressChangeIntef, "PLCAddressChangeIntef");
    resolve(api.QueryFinishFlag, "QueryFinishFlag");
    resolve(api.ComCommunication, "ComCommunication");
    resolve(api.DataCom, "DataCom");
    resolve(api.AddListReadVar, "AddListReadVar");
    resolve(api.AddListWriteVar, "AddListWriteVar");
    resolve(api.AddListOnceReadVar, "AddListOnceReadVar");
    resolve(api.ReCreatReadVarList, "ReCreatReadVarList");
    resolve(api.GetRegisterData, "GetRegisterData");
    resolve(api.SetRegisterData, "SetRegisterData");
    resolve(api.construct, "_ZN11KAVREL_LINKC1Ev");
    return missing;
}

class Library : public Api {
public:
    // `path`: the library file to load (a copy of it); the built one by default.
    explicit Library(const char* path = KAVREL_LINK_PATH) {
        static std::atomic<int> serial{0};
        copy_ = std::string(tmpDir()) + "/libKAVREL_LINK-test-" + std::to_string(getpid()) + "-" +
                std::to_string(serial++) + ".so";
        copyFile(path, copy_);
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        const char* missing = resolveExports(handle_, *this);
        if (missing) throw std::runtime_error(std::string("missing export ") + missing);
    }
    ~Library() {
        if (handle_) dlclose(handle_);
        std::remove(copy_.c_str());
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void* symbol(const char* name) const { return dlsym(handle_, name); }

private:
    static const char* tmpDir() {
        const char* t = std::getenv("TMPDIR");
        return t && *t ? t : "/tmp";
    }
    static void copyFile(const std::string& from, const std::string& to) {
        FILE* in = std::fopen(from.c_str(), "rb");
        FILE* out = std::fopen(to.c_str(), "wb");
        if (!in || !out) throw std::runtime_error("cannot copy " + from);
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
        std::fclose(in);
        std::fclose(out);
    }

    std::string copy_;
    void* handle_ = nullptr;
};

}  // namespace testhost

#endif
