/* A Vulkan driver for tests only (an installable client driver that the Vulkan
 * loader picks up through VK_ICD_FILENAMES and the JSON file beside it): it
 * has no device, and it misbehaves as KV_FAKE_VULKAN_MODE says:
 *
 *   fail    vkCreateInstance returns VK_ERROR_INITIALIZATION_FAILED (the default)
 *   abort   vkCreateInstance aborts the process (SIGABRT)
 *   segv    vkCreateInstance succeeds; vkEnumeratePhysicalDevices dies of SIGSEGV
 *
 * Only what the loader asks of a driver is here: the interface negotiation,
 * vk_icdGetInstanceProcAddr and the instance-level calls made before and
 * right after an instance exists. Written against the loader-driver interface
 * by hand (no Vulkan headers needed).
 */
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define KV_EXPORT __attribute__((visibility("default")))

typedef int32_t VkResult;
enum {
  VK_SUCCESS = 0,
  VK_ERROR_INITIALIZATION_FAILED = -3,
};

/* The loader writes its dispatch pointer into the first word of every
 * dispatchable object a driver makes; the driver sets this magic there. */
#define ICD_LOADER_MAGIC 0x01CDC0DE

typedef void (*PFN_vkVoidFunction)(void);

struct fake_instance {
  uintptr_t loader_data;
};

static const char* mode(void) {
  const char* m = getenv("KV_FAKE_VULKAN_MODE");
  return m && *m ? m : "fail";
}

static VkResult fake_enumerate_instance_extension_properties(const char* layer, uint32_t* count,
                                                             void* properties) {
  (void)layer;
  (void)properties;
  *count = 0;
  return VK_SUCCESS;
}

static VkResult fake_enumerate_instance_version(uint32_t* version) {
  *version = 1u << 22; /* 1.0.0: interface version 2 goes no further */
  return VK_SUCCESS;
}

static VkResult fake_create_instance(const void* info, const void* allocator, void** instance) {
  (void)info;
  (void)allocator;
  if (strcmp(mode(), "abort") == 0) abort();
  if (strcmp(mode(), "segv") != 0) return VK_ERROR_INITIALIZATION_FAILED;
  struct fake_instance* made = calloc(1, sizeof(*made));
  if (!made) return VK_ERROR_INITIALIZATION_FAILED;
  made->loader_data = ICD_LOADER_MAGIC;
  *instance = made;
  return VK_SUCCESS;
}

static void fake_destroy_instance(void* instance, const void* allocator) {
  (void)allocator;
  free(instance);
}

static VkResult fake_enumerate_physical_devices(void* instance, uint32_t* count, void* devices) {
  (void)instance;
  (void)devices;
  if (strcmp(mode(), "segv") == 0) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  *count = 0;
  return VK_SUCCESS;
}

static VkResult fake_enumerate_device_extension_properties(void* device, const char* layer,
                                                           uint32_t* count, void* properties) {
  (void)device;
  (void)layer;
  (void)properties;
  *count = 0;
  return VK_SUCCESS;
}

/* The loader skips a driver that lacks any of the entry points it looks up at
 * instance creation; with no device these are never called. */
static void fake_never_called(void) { abort(); }

static const char* const kRequiredElsewhere[] = {
    "vkGetDeviceProcAddr",
    "vkGetPhysicalDeviceFeatures",
    "vkGetPhysicalDeviceFormatProperties",
    "vkGetPhysicalDeviceImageFormatProperties",
    "vkGetPhysicalDeviceProperties",
    "vkGetPhysicalDeviceQueueFamilyProperties",
    "vkGetPhysicalDeviceMemoryProperties",
    "vkGetPhysicalDeviceSparseImageFormatProperties",
    "vkCreateDevice",
    "vkEnumerateDeviceLayerProperties",
};

KV_EXPORT VkResult vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t* version) {
  /* Version 2: the loader calls vk_icdGetInstanceProcAddr and expects the
   * magic in dispatchable objects; nothing of the later versions is needed. */
  if (*version > 2) *version = 2;
  return VK_SUCCESS;
}

KV_EXPORT PFN_vkVoidFunction vk_icdGetInstanceProcAddr(void* instance, const char* name) {
  (void)instance;
  if (!name) return NULL;
  if (strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0)
    return (PFN_vkVoidFunction)fake_enumerate_instance_extension_properties;
  if (strcmp(name, "vkEnumerateInstanceVersion") == 0)
    return (PFN_vkVoidFunction)fake_enumerate_instance_version;
  if (strcmp(name, "vkCreateInstance") == 0) return (PFN_vkVoidFunction)fake_create_instance;
  if (strcmp(name, "vkDestroyInstance") == 0) return (PFN_vkVoidFunction)fake_destroy_instance;
  if (strcmp(name, "vkEnumeratePhysicalDevices") == 0)
    return (PFN_vkVoidFunction)fake_enumerate_physical_devices;
  if (strcmp(name, "vkEnumerateDeviceExtensionProperties") == 0)
    return (PFN_vkVoidFunction)fake_enumerate_device_extension_properties;
  if (strcmp(name, "vkGetInstanceProcAddr") == 0)
    return (PFN_vkVoidFunction)vk_icdGetInstanceProcAddr;
  for (size_t i = 0; i < sizeof(kRequiredElsewhere) / sizeof(kRequiredElsewhere[0]); ++i)
    if (strcmp(name, kRequiredElsewhere[i]) == 0) return fake_never_called;
  return NULL;
}
