// libksv_soft.so is ksv_soft_core linked whole; its exports are the KSV_*
// operations of the device frame over the backend the core defines (see
// ksv_soft.map).
