// libksv_pkcs11.so is ksv_pkcs11_core linked whole; its exports are the
// KSV_* operations of the device frame over the backend the core defines
// (see ksv_pkcs11.map).
