# Installs the build tree BUILD under several prefixes into scratch roots below WORK and checks
# where the files land and the paths the service unit names: the configuration directory
# follows the prefix (/etc for /usr), and the unit must name the installed program and
# environment file, never a path of the staging root. Then the uninstall script UNINSTALL
# must leave each root without a file. The tree's own install manifest, which each of these
# installs writes anew, is put back as it was, so a real install of the tree can still be
# taken back.

cmake_minimum_required(VERSION 3.25)

set(manifest ${BUILD}/install_manifest.txt)
set(kept ${WORK}-manifest)
file(REMOVE ${kept})
if(EXISTS ${manifest})
  file(COPY_FILE ${manifest} ${kept})
endif()

# prefix | configuration directory | unit directory
set(cases
    "/usr|/etc|/usr/lib/systemd/system"
    "/usr/local|/usr/local/etc|/usr/local/lib/systemd/system"
    "/opt/circle|/etc/opt/circle|/opt/circle/lib/systemd/system")

file(REMOVE_RECURSE ${WORK})
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 prefix)
  list(GET fields 1 sysconfdir)
  list(GET fields 2 unitdir)
  math(EXPR index "${index} + 1")
  set(root ${WORK}/${index})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
                          ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install with prefix ${prefix} failed:\n${output}")
  endif()

  foreach(file IN ITEMS ${prefix}/bin/circle-server ${prefix}/bin/circle-client
                        ${prefix}/bin/circle-stats
                        ${prefix}/share/man/man1/circle-server.1.gz
                        ${prefix}/share/man/man1/circle-client.1.gz
                        ${prefix}/share/man/man1/circle-stats.1.gz
                        ${prefix}/share/doc/circle/README.md
                        ${prefix}/share/doc/circle/performance-throughput.png
                        ${sysconfdir}/default/circle-server
                        ${unitdir}/circle-server.service)
    if(NOT EXISTS ${root}${file})
      message(SEND_ERROR "prefix ${prefix}: ${file} is not installed")
    endif()
  endforeach()
  if(EXISTS ${root}${unitdir}/circle-server.service)
    file(STRINGS ${root}${unitdir}/circle-server.service unit)
    foreach(line IN ITEMS "ExecStart=${prefix}/bin/circle-server -addr \${CIRCLE_SERVER_ADDR}"
                          "EnvironmentFile=-${sysconfdir}/default/circle-server"
                          "Type=notify" "StateDirectory=circle-server")
      if(NOT line IN_LIST unit)
        message(SEND_ERROR "prefix ${prefix}: the unit lacks the line ${line}")
      endif()
    endforeach()
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
                          ${CMAKE_COMMAND} -DMANIFEST=${manifest} -P ${UNINSTALL}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(GLOB_RECURSE left LIST_DIRECTORIES false ${root}/*)
  if(NOT status EQUAL 0 OR NOT left STREQUAL "")
    message(SEND_ERROR "prefix ${prefix}: the uninstall left ${left}:\n${output}")
  endif()
  if(EXISTS ${root}${prefix}/share/doc/circle)
    message(SEND_ERROR "prefix ${prefix}: the uninstall left share/doc/circle")
  endif()
endforeach()

if(EXISTS ${kept})
  file(COPY_FILE ${kept} ${manifest})
  file(REMOVE ${kept})
else()
  file(REMOVE ${manifest})
endif()
