# Run by cpack once the files of a package are installed into its staging tree, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS, set in cmake/CPackOptions.cmake): every file and folder gets the release's time
# and a mode that does not depend on the umask of whoever built it (packaging/release.py normalise).
# rpmbuild only lowers times later than SOURCE_DATE_EPOCH; this sets the earlier ones too.
execute_process(COMMAND "${CPACK_PELLIX_PYTHON}" "${CPACK_PELLIX_RELEASE_TOOL}" normalise
                        "${CPACK_TEMPORARY_DIRECTORY}" --epoch "$ENV{SOURCE_DATE_EPOCH}"
                COMMAND_ERROR_IS_FATAL ANY)
