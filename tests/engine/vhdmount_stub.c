/* A stand-in VHD mount library for the engine's binding test. */
int MountVHD(const void* path, unsigned flags) { (void)path; (void)flags; return 0; }
int UnmountVHD(const void* path, unsigned flags) { (void)path; (void)flags; return 0; }
#ifndef QVN_STUB_PARTIAL
int GetSCSIAddress(const void* path, unsigned flags, unsigned size, void* address) {
  (void)path; (void)flags; (void)size; (void)address;
  return 0;
}
#endif
