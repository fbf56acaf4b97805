// p11front_initialize MODULE ANSWER: loads a PKCS#11 module, calls
// C_Initialize and writes its answer in hexadecimal to the file ANSWER (exit
// 0), or exits 2 if the module cannot be loaded.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 2;
    const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list) return 2;
    const CK_RV rv = list->C_Initialize(nullptr);
    std::FILE *answer = std::fopen(argv[2], "w");
    if (!answer) return 2;
    std::fprintf(answer, "%lx\n", static_cast<unsigned long>(rv));
    std::fclose(answer);
    if (rv == CKR_OK) (void)list->C_Finalize(nullptr);
    return 0;
}
