# ThreadSanitizer support for the test programs (KAVREL_TSAN): QMutex's annotations
# (qmutex_annotations.cpp), exported so that the library loaded with dlopen uses them, and
# the sanitizer's options with the suppressions for Qt's own internals (suppressions.txt).
if(KAVREL_TSAN)
  add_library(kavrel_tsan_qmutex OBJECT ${CMAKE_CURRENT_LIST_DIR}/qmutex_annotations.cpp)
  target_link_libraries(kavrel_tsan_qmutex PUBLIC Qt${KAVREL_QT}::Core ${CMAKE_DL_LIBS})
  target_compile_definitions(kavrel_tsan_qmutex PRIVATE
    KAVREL_TSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/suppressions.txt")
  # Every test program of the library, and nothing else (scripts/run-tests builds this).
  add_custom_target(kavrel_tsan_tests)
endif()

function(kavrel_tsan_support target)
  if(KAVREL_TSAN)
    target_link_libraries(${target} PRIVATE kavrel_tsan_qmutex)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(kavrel_tsan_tests ${target})
  endif()
endfunction()
