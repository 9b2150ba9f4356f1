/* A stand-in libvulkan.so.1 without a single Vulkan function, for tests only:
 * found first through LD_LIBRARY_PATH, it opens, but nothing that needs the
 * real loader can bind to it. */
int kv_dummy_libvulkan_marker = 1;
