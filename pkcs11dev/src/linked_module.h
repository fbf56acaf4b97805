// For tests and fuzzing: the PKCS#11 device in front of a module linked into
// the program, and a look at the moment between the module file's check and
// its load. Not exported from libksv_pkcs11.so.
#ifndef KSV_PKCS11_LINKED_MODULE_H
#define KSV_PKCS11_LINKED_MODULE_H

#include <p11-kit/pkcs11.h>

#include <string>

namespace ksvp11 {

using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);

// From the next KSV_Connect on, the function list comes from `getList`
// instead of the file the settings name, checked as a loaded module's list
// is; nullptr: the file again. The module loaded before is forgotten (call
// it outside KSV_Initialize ... KSV_Finalize).
void useLinkedModule(GetFunctionList getList);

// Called with the module's path once its file is open and checked, just
// before it is loaded; nullptr: nothing is called.
void setModuleCheckedHook(void (*hook)(const std::string &path));

}  // namespace ksvp11

#endif
