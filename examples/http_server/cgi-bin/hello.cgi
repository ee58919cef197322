#!/bin/sh
# A CGI script: what the server told it about the request, and the request body, as text.
printf 'Content-Type: text/plain\r\n\r\n'
echo "Hello from $SERVER_SOFTWARE"
echo "method:    $REQUEST_METHOD"
echo "script:    $SCRIPT_NAME"
echo "path info: $PATH_INFO"
echo "query:     $QUERY_STRING"
if [ -n "$CONTENT_LENGTH" ]; then
    printf 'body:      '
    head -c "$CONTENT_LENGTH"
    echo
fi
