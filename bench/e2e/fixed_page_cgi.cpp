// The reference CGI program of the web benchmark: it only prints a fixed page of the size of
// quarnweb's OK page, so that the comparison isolates what quarnweb and the server add to the
// web server's own cost of running a CGI program.

#include <unistd.h>

int main()
{
    static const char kAnswer[] =
        "Content-Type: text/html\r\n"
        "\r\n"
        "<HEAD>\r\n"
        "<META http-equiv='Pragma' content='no-cache'>\r\n"
        "</HEAD>\r\n"
        "<BODY style='color:#ffffff; background-color:#ffffff; font:10pt Arial;'>\r\n"
        "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#00cc00'>\r\n"
        "   <TR>\r\n"
        "      <TD style='text-align:center; font:bold;'>FIXED PAGE</TD>\r\n"
        "   </TR>\r\n"
        "</TABLE>\r\n"
        "</BODY>\r\n";
    return write(STDOUT_FILENO, kAnswer, sizeof(kAnswer) - 1) == sizeof(kAnswer) - 1 ? 0 : 1;
}
