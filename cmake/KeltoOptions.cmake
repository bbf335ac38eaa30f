# Compiler warnings and the sanitizer builds, applied to every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(KELTO_WERROR)
  add_compile_options(-Werror)
endif()

if(KELTO_SANITIZE AND KELTO_TSAN)
  message(FATAL_ERROR "KELTO_SANITIZE and KELTO_TSAN cannot be combined")
endif()
if(KELTO_SANITIZE)
  # -Wno-maybe-uninitialized: GCC 12's sanitizer instrumentation gives false alarms (in <regex>).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KELTO_TSAN)
  # -Wno-tsan: Asio uses atomic_thread_fence, which GCC's TSan only warns about.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # Windows 10 APIs; no min/max macros from <windows.h> to break std::min and std::max.
  add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  if(MINGW)
    # One self-contained .exe each: no libstdc++, libgcc or winpthread DLLs to ship beside it.
    add_link_options(-static)
  endif()
endif()
