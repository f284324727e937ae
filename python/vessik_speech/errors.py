"""The exceptions of the package. Every failure the library reports arrives as a SpeechError."""

from typing import Optional


class SpeechError(Exception):
    """A failure of the speech service or of the way to it.

    ``status`` is the C interface's status code, ``http_status`` the HTTP status of the reply that
    caused it (``None`` when there was none) and ``service_code`` the service's error code
    (``None`` when it sent none). ``failure_kind`` says why a connection could not be made
    ("http_refused", "tls_verification", "connection_refused", ... as in FailureDetail), ``None``
    when the failure was not of that sort. No secret is ever part of the message.
    """

    def __init__(self, message: str, status: int = 0, http_status: Optional[int] = None,
                 service_code: Optional[str] = None, *,
                 failure_kind: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.http_status = http_status
        self.service_code = service_code
        self.failure_kind = failure_kind


class InvalidArgumentError(SpeechError, ValueError):
    """A value the library refuses (an empty credential, a setting that is not a number, ...)."""


class AuthenticationError(SpeechError):
    """The service refused the credentials: a wrong token, password or key."""


class ServiceError(SpeechError):
    """The service answered with an error, or with a reply that could not be read."""


class ConnectionFailedError(SpeechError):
    """No answer: the connection failed, TLS verification refused the peer, or the transfer broke
    off."""


class ConnectionClosedError(ConnectionFailedError):
    """The connection ended before the recognition did (the service closed it, or it broke off),
    so results may be missing. ``close_code`` and ``close_reason`` are what the service's close
    frame said (1006 and "" when the connection broke off without one; 0 when no close was read,
    as for a connection that failed, whose ``failure_kind`` then says why)."""

    def __init__(self, message: str, close_code: int = 0, close_reason: str = "", *,
                 failure_kind: Optional[str] = None) -> None:
        super().__init__(message, 3, failure_kind=failure_kind)  # RASR_ERR_CONNECT
        self.close_code = close_code
        self.close_reason = close_reason


class SpeechTimeoutError(SpeechError, TimeoutError):
    """A wait ran past the bound the caller gave."""


class ClosedError(SpeechError):
    """The recognizer is closed."""


class CallbackError(SpeechError):
    """The ``on_result`` callback raised; the exception it raised is the ``__cause__``."""
