# Where the configuration file goes for a given install prefix. Used both when the build is
# configured (for the package's list of configuration files) and when it is installed (for the
# file itself), because the prefix that counts is the one in force at install time: the
# package is staged with the prefix /usr although the build tree may be configured for
# /usr/local, and `cmake --install --prefix` can change it again.

# circle_sysconfdir(OUT PREFIX RELATIVE)
# The absolute configuration directory for PREFIX, with the same rules as GNUInstallDirs:
# RELATIVE (normally "etc") goes under the prefix, except that the system prefixes / and /usr
# use /etc and a prefix /opt/NAME uses /etc/opt/NAME. An absolute RELATIVE is kept as it is.
function(circle_sysconfdir out prefix relative)
  if(IS_ABSOLUTE "${relative}")
    set(dir "${relative}")
  elseif(prefix MATCHES "^/(usr/?)?$")
    set(dir "/${relative}")
  elseif(prefix MATCHES "^/opt/(.*)")
    set(dir "/${relative}/opt/${CMAKE_MATCH_1}")
  else()
    set(dir "${prefix}/${relative}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
