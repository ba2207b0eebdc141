# velorin_name_tool(INPUT OUTPUT NAME): writes INPUT (a man page or the bash completion) to OUTPUT
# with the tool called NAME where the text names the command: the man pages' title, NAME line,
# synopsis, references "service(1)" and the command lines of their examples, and the command the
# completion registers for. The tool's own texts that the pages quote (its usage text, its
# diagnostics "service: ...") stay as the tool writes them. Rewritten when INPUT changes.
function(velorin_name_tool input output name)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    if(name STREQUAL "service")
        configure_file(${input} ${output} COPYONLY)
        return()
    endif()
    # In roff a hyphen is written \-, and a title is in capitals; in a replacement of
    # string(REGEX REPLACE) a backslash is written twice.
    string(REPLACE "-" "\\\\-" page_name "${name}")
    string(TOUPPER "${page_name}" title)

    file(READ ${input} text)
    set(text "\n${text}")
    if(input MATCHES "[.]bash$")
        set(registration "\ncomplete -F _velorin_service service\n")
        string(FIND "${text}" "${registration}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "${input} no longer ends with \"${registration}\"")
        endif()
        string(REPLACE "${registration}" "\ncomplete -F _velorin_service ${name}\n" text
            "${text}")
    else()
        # Twice: a pattern that ends at a line end takes the one that the next line starts with.
        foreach(pass 1 2)
            string(REGEX REPLACE "\n[.]TH SERVICE 1 " "\n.TH ${title} 1 " text "${text}")
            string(REGEX REPLACE "\nservice \\\\- " "\n${page_name} \\\\- " text "${text}")
            string(REGEX REPLACE "\n[.](SY|B) service([ \n])" "\n.\\1 ${page_name}\\2" text
                "${text}")
            string(REGEX REPLACE "\n[.]BR service [(]1[)]" "\n.BR ${page_name} (1)" text
                "${text}")
            string(REGEX REPLACE "\n[$] service " "\n$ ${page_name} " text "${text}")
            string(REGEX REPLACE "\nservice (list|check|call)([ \n])" "\n${page_name} \\1\\2"
                text "${text}")
        endforeach()
    endif()
    string(SUBSTRING "${text}" 1 -1 text)
    file(WRITE ${output}.new "${text}")
    file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
    file(REMOVE ${output}.new)
endfunction()
