#!/bin/sh
# A CGI script that answers with a redirect: a Location header makes the status 302.
printf 'Location: /index.shtml\r\n\r\n'
