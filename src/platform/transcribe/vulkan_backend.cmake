# ggml's Vulkan back-end, built as a module of its own beside each speech
# library (libNAME_vulkan.so beside libNAME.so) and opened by the library at run
# time (vulkan_module.cpp). The library itself never links libvulkan.so.1, so
# it loads and runs on the CPU where no Vulkan loader is installed.
#
# The module has no ggml of its own: it links against its library, which
# exports ggml's functions under a version node of their own for it
# (transcribe.map), so the back-end shares the library's ggml state (its
# registry, logging, fp16 tables, critical section).
#
# Shaders: ggml-vulkan's generator turns 155 compute shaders into some 2,000
# SPIR-V variants with glslc, several core-minutes that ccache does not cover.
# Its output is kept outside the work tree in a shared cache,
# KV_VULKAN_SHADER_CACHE/<key>, where the key is the SHA-256 of the shader
# sources, the generator's sources, glslc's version, the features this glslc
# has and vulkan_shaders.sh: a fresh clone on a machine that built once, or a CI
# run that keeps /var/cache, compiles no shader again. An output already in the
# cache is up to date by construction, so the generation steps depend on
# nothing but their own outputs: a build with nothing changed runs none of them
# (ggml's own CMake re-ran the five shader sets whose variants all need glslc
# features that Debian's glslc lacks on every build: its steps name a
# dependency file that only glslc's first compile writes, so with no compile
# the file never appears and ninja counts the step dirty each time). The
# generator's tool is built here as a plain host executable, not as ggml's
# external project that builds on every run.
option(KV_WITH_VULKAN "Build ggml's Vulkan back-end module beside the speech library" ON)
if(NOT KV_WITH_VULKAN)
  return()
endif()

find_package(Vulkan REQUIRED COMPONENTS glslc)
find_package(SPIRV-Headers CONFIG REQUIRED)
if(NOT Vulkan_GLSLC_EXECUTABLE)
  message(FATAL_ERROR "glslc is missing (Debian package glslc): run scripts/setup")
endif()

set(KV_VK_DIR ${KV_GGML_DIR}/src/ggml-vulkan)
set(KV_VK_SHADER_DIR ${KV_VK_DIR}/vulkan-shaders)
set(KV_VK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vulkan_shaders.sh)

# The optional shader features, tested as ggml's CMake tests them: on for those
# this glslc compiles. They change both the generator and ggml-vulkan.cpp.
set(KV_VK_FEATURE_DEFINES)
foreach(pair
    "GL_KHR_cooperative_matrix:coopmat:GGML_VULKAN_COOPMAT_GLSLC_SUPPORT"
    "GL_NV_cooperative_matrix2:coopmat2:GGML_VULKAN_COOPMAT2_GLSLC_SUPPORT"
    "GL_NV_cooperative_matrix_decode_vector:coopmat2_decode_vector:GGML_VULKAN_COOPMAT2_DECODE_VECTOR_GLSLC_SUPPORT"
    "GL_EXT_integer_dot_product:integer_dot:GGML_VULKAN_INTEGER_DOT_GLSLC_SUPPORT"
    "GL_EXT_bfloat16:bfloat16:GGML_VULKAN_BFLOAT16_GLSLC_SUPPORT"
    "GL_EXT_float_e2m1:float_e2m1:GGML_VULKAN_FLOAT_E2M1_GLSLC_SUPPORT"
    "GL_EXT_float_e4m3:float_e4m3:GGML_VULKAN_FLOAT_E4M3_GLSLC_SUPPORT")
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 extension)
  list(GET parts 1 test)
  list(GET parts 2 define)
  execute_process(
    COMMAND ${Vulkan_GLSLC_EXECUTABLE} -o - -fshader-stage=compute --target-env=vulkan1.3
            ${KV_VK_SHADER_DIR}/feature-tests/${test}.comp
    OUTPUT_QUIET ERROR_VARIABLE glslc_error)
  if(NOT glslc_error MATCHES "extension not supported: ${extension}")
    list(APPEND KV_VK_FEATURE_DEFINES ${define})
  endif()
endforeach()
message(STATUS "Vulkan shader features glslc supports: ${KV_VK_FEATURE_DEFINES}")
# For the tests of the shader cache.
string(JOIN " " kv_vk_features_text ${KV_VK_FEATURE_DEFINES})
set(KV_VULKAN_SHADER_FEATURES "${kv_vk_features_text}" CACHE INTERNAL "")
set(KV_VULKAN_SHADER_SOURCE_DIR ${KV_VK_SHADER_DIR} CACHE INTERNAL "")
set(KV_VULKAN_SHADER_SCRIPT ${KV_VK_SCRIPT} CACHE INTERNAL "")

# The generator, built for this machine.
add_executable(kv_vulkan_shaders_gen ${KV_VK_SHADER_DIR}/vulkan-shaders-gen.cpp)
set_target_properties(kv_vulkan_shaders_gen PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
target_compile_definitions(kv_vulkan_shaders_gen PRIVATE ${KV_VK_FEATURE_DEFINES})
# Third-party code (no warnings of ours); a build tool, never sanitized.
target_compile_options(kv_vulkan_shaders_gen PRIVATE -O2 -g0 -w -Wno-error -fno-sanitize=all)
target_link_options(kv_vulkan_shaders_gen PRIVATE -fno-sanitize=all)
target_link_libraries(kv_vulkan_shaders_gen PRIVATE Threads::Threads)

# The cache key: every input of the generated files, by content.
execute_process(COMMAND ${Vulkan_GLSLC_EXECUTABLE} --version OUTPUT_VARIABLE glslc_version
                RESULT_VARIABLE glslc_rc)
if(NOT glslc_rc EQUAL 0)
  message(FATAL_ERROR "${Vulkan_GLSLC_EXECUTABLE} --version failed")
endif()
file(GLOB KV_VK_SHADER_SOURCES ${KV_VK_SHADER_DIR}/*.comp)
file(GLOB KV_VK_KEY_INPUTS ${KV_VK_SHADER_DIR}/*.comp ${KV_VK_SHADER_DIR}/*.glsl
     ${KV_VK_SHADER_DIR}/*.h ${KV_VK_SHADER_DIR}/*.cpp)
list(SORT KV_VK_SHADER_SOURCES)
list(SORT KV_VK_KEY_INPUTS)
file(SHA256 ${KV_VK_SCRIPT} script_digest)
set(key_text "glslc ${glslc_version}\nfeatures ${KV_VK_FEATURE_DEFINES}\nscript ${script_digest}\n")
foreach(f ${KV_VK_KEY_INPUTS})
  file(SHA256 ${f} digest)
  get_filename_component(n ${f} NAME)
  string(APPEND key_text "${n} ${digest}\n")
endforeach()
string(SHA256 KV_VK_SHADER_KEY "${key_text}")
# A changed script, shader or glslc (upgraded in place) means a new key, and so
# does a tree that setup unpacked or patched anew (its stamp changes; files may
# come or go). Plain files, not globs checked on every build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KV_VK_SCRIPT}
             ${Vulkan_GLSLC_EXECUTABLE} ${KV_VK_KEY_INPUTS} ${KV_LLAMA_CPP_DIR}/.kv-integrity)

# The shared cache: a fixed folder outside the work tree, or the build folder's
# own when that one cannot be written (a build by a user who cannot write /var/cache).
if(DEFINED ENV{KV_DEPS_CACHE})
  set(kv_vk_default_cache "$ENV{KV_DEPS_CACHE}/vulkan-shaders")
else()
  set(kv_vk_default_cache "/var/cache/kestrovale-deps/vulkan-shaders")
endif()
set(KV_VULKAN_SHADER_CACHE "${kv_vk_default_cache}" CACHE PATH
    "Folder of generated Vulkan shaders shared by every build on the machine")
execute_process(COMMAND mkdir -p ${KV_VULKAN_SHADER_CACHE} RESULT_VARIABLE mkdir_rc
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND test -w ${KV_VULKAN_SHADER_CACHE} RESULT_VARIABLE writable_rc)
if(mkdir_rc EQUAL 0 AND writable_rc EQUAL 0)
  set(KV_VK_SHADER_ENTRY ${KV_VULKAN_SHADER_CACHE}/${KV_VK_SHADER_KEY})
else()
  message(STATUS "${KV_VULKAN_SHADER_CACHE} cannot be written: Vulkan shaders are kept in the build folder")
  set(KV_VK_SHADER_ENTRY ${CMAKE_BINARY_DIR}/vulkan-shaders/${KV_VK_SHADER_KEY})
endif()
message(STATUS "Vulkan shaders: ${KV_VK_SHADER_ENTRY}")

# One step per shader source (ninja runs them side by side), one for the header.
set(KV_VK_HEADER ${KV_VK_SHADER_ENTRY}/ggml-vulkan-shaders.hpp)
add_custom_command(OUTPUT ${KV_VK_HEADER}
  COMMAND bash ${KV_VK_SCRIPT} header $<TARGET_FILE:kv_vulkan_shaders_gen> ${KV_VK_SHADER_ENTRY}
  COMMENT "Vulkan shader declarations" VERBATIM)
set(KV_VK_GENERATED_SOURCES)
foreach(src ${KV_VK_SHADER_SOURCES})
  get_filename_component(n ${src} NAME)
  set(cpp ${KV_VK_SHADER_ENTRY}/${n}.cpp)
  set(spirv ${KV_VK_SHADER_ENTRY}/${n}.spirv)
  add_custom_command(OUTPUT ${cpp} ${spirv}
    COMMAND bash ${KV_VK_SCRIPT} shader $<TARGET_FILE:kv_vulkan_shaders_gen>
            ${Vulkan_GLSLC_EXECUTABLE} ${KV_VK_SHADER_ENTRY} ${src}
    COMMENT "Vulkan shaders of ${n}" VERBATIM)
  # The .incbin reads the data file, which the compiler's dependency list misses.
  set_source_files_properties(${cpp} PROPERTIES GENERATED ON OBJECT_DEPENDS ${spirv})
  list(APPEND KV_VK_GENERATED_SOURCES ${cpp})
endforeach()
# ggml-vulkan itself and the shaders' objects, shared by every module.
kv_ggml_objects(kv_ggml_vulkan
  SOURCES ${KV_VK_DIR}/ggml-vulkan.cpp ${KV_VK_DIR}/ggml-vulkan-buffers.cpp
          ${KV_VK_DIR}/ggml-vulkan-comm.cpp ${KV_VK_DIR}/ggml-vulkan-debug.cpp
          ${KV_VK_GENERATED_SOURCES}
  DEFINES ${KV_VK_FEATURE_DEFINES} GGML_BACKEND_SHARED GGML_BACKEND_BUILD GGML_SHARED
  INCLUDES ${KV_VK_SHADER_ENTRY})
set_source_files_properties(${KV_VK_DIR}/ggml-vulkan.cpp ${KV_VK_DIR}/ggml-vulkan-buffers.cpp
  ${KV_VK_DIR}/ggml-vulkan-comm.cpp ${KV_VK_DIR}/ggml-vulkan-debug.cpp
  PROPERTIES OBJECT_DEPENDS ${KV_VK_HEADER})
target_link_libraries(kv_ggml_vulkan PRIVATE Vulkan::Vulkan SPIRV-Headers::SPIRV-Headers)
# The generator must exist before the steps run; it is not a file dependency of
# theirs (a rebuilt generator makes the same files: the key covers its sources).
# Each object waits for its own generated files only, so ggml-vulkan.cpp
# compiles while the large shader sets are still being generated.
add_dependencies(kv_ggml_vulkan kv_vulkan_shaders_gen)

# kv_vulkan_module(LIBRARY_TARGET OUTPUT_DIR): lib<LIBRARY_TARGET>_vulkan.so in
# OUTPUT_DIR, bound to that library's ggml.
function(kv_vulkan_module library output_dir)
  set(name ${library}_vulkan)
  add_library(${name} MODULE $<TARGET_OBJECTS:kv_ggml_vulkan>)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${output_dir}
    # No run path: the library it needs is the one already loaded (matched by
    # its soname), never a second copy found on disk.
    SKIP_BUILD_RPATH ON
    LINK_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vulkan_module.map)
  target_link_options(${name} PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vulkan_module.map)
  target_link_libraries(${name} PRIVATE ${library} Vulkan::Vulkan Threads::Threads m)
endfunction()
