/* A stand-in VHD mount library for the engine's binding test. */
int MountVHD(const void* path, unsigned flags) { (void)path; (void)flags; return 0; }
int UnmountVHD(const void* path) { (void)path; return 0; }
#ifndef QVN_STUB_PARTIAL
int GetSCSIAddress(const void* path, void* a, void* b, void* c, void* d) {
  (void)path; (void)a; (void)b; (void)c; (void)d;
  return 0;
}
#endif
